// The native programs' outputs for one input, as the tests of the package and the page compare
// against: the files a run leaves beside its input, its standard error after the banner, its
// exit status.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const build = process.env.LUMIVERT_BUILD;
export const fixtures = process.env.LUMIVERT_FIXTURES;
export const wasmBuild = process.env.LUMIVERT_WASM_BUILD;

export function fixtureNames() {
    return readdirSync(fixtures).filter((name) => name.endsWith(".gif")).sort();
}

export function fixture(name) {
    return readFileSync(join(fixtures, name));
}

export function native(program, letters, name, bytes = fixture(name), long = []) {
    const folder = mkdtempSync(join(tmpdir(), "lumivert-native-"));
    try {
        writeFileSync(join(folder, name), bytes);
        const run = spawnSync(join(build, program), [`-${letters}`, ...long, name], { cwd: folder });
        const files = {};
        for (const file of readdirSync(folder).sort()) {
            // The input itself only where an output replaced it (a GIF named pic.png).
            const data = readFileSync(join(folder, file));
            if (file !== name || !data.equals(bytes)) files[file] = data;
        }
        const stderr = run.stderr.toString("latin1");
        const messages = Buffer.from(stderr.slice(stderr.indexOf("\n") + 1), "latin1").toString();
        return { status: run.status, files, messages };
    } finally {
        rmSync(folder, { recursive: true, force: true });
    }
}

// The package as npm installs it from the tarball that scripts/build-wasm.sh packed.
export function installedPackage() {
    const folder = mkdtempSync(join(tmpdir(), "lumivert-package-"));
    const tarball = readdirSync(wasmBuild).find((name) => /^lumivert-.*\.tgz$/.test(name));
    execFileSync("tar", ["-xzf", join(wasmBuild, tarball), "-C", folder]);
    return join(folder, "package");
}
