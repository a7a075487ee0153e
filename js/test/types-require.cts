// The package's types as a CommonJS TypeScript caller meets them through require(): this file
// only has to compile (strict), beside the package as npm installs it.
import lumivert = require("lumivert");

export async function use(gif: Uint8Array): Promise<string[]> {
    lumivert.setThreads(1);
    lumivert.setWorkers(2);
    const result: lumivert.Result = await lumivert.convert(gif, { name: "pic.gif", signal: new AbortController().signal });
    const info: lumivert.Info = await lumivert.probe(gif);
    const apng: lumivert.Image[] = (await lumivert.toApng(gif)).images;
    return [await lumivert.version(), String(await lumivert.threads()), result.messages, String(info.loopCount), apng[0].name];
}
