// The package's TypeScript types compile against a caller's use of every call and option.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { installedPackage } from "./native.mjs";

const tsc = fileURLToPath(new URL("../node_modules/typescript/bin/tsc", import.meta.url));

test("the types compile under strict TypeScript", () => {
    const js = fileURLToPath(new URL("..", import.meta.url));
    execFileSync(tsc,
                 ["--noEmit", "--strict", "--target", "es2022", "--module", "nodenext",
                  "--moduleResolution", "nodenext", "--types", "node", "test/types.ts"],
                 { cwd: js, stdio: "inherit" });
});

test("the types of require('lumivert') compile under strict TypeScript", () => {
    const caller = mkdtempSync(join(tmpdir(), "lumivert-types-"));
    mkdirSync(join(caller, "node_modules"));
    symlinkSync(installedPackage(), join(caller, "node_modules", "lumivert"));
    copyFileSync(fileURLToPath(new URL("types-require.cts", import.meta.url)), join(caller, "caller.cts"));
    execFileSync(tsc, ["--noEmit", "--strict", "--target", "es2022", "--module", "nodenext",
                       "--moduleResolution", "nodenext", "--types", "", "--lib", "es2022,dom", "caller.cts"],
                 { cwd: caller, stdio: "inherit" });
});
