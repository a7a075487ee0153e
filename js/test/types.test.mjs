// The package's TypeScript types compile against a caller's use of every call and option.
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

test("the types compile under strict TypeScript", () => {
    const js = fileURLToPath(new URL("..", import.meta.url));
    execFileSync(fileURLToPath(new URL("../node_modules/typescript/bin/tsc", import.meta.url)),
                 ["--noEmit", "--strict", "--target", "es2022", "--module", "nodenext",
                  "--moduleResolution", "nodenext", "--types", "node", "test/types.ts"],
                 { cwd: js, stdio: "inherit" });
});
