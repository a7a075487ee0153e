// The package's types as a TypeScript caller meets them: this file only has to compile (strict).
import { convert, images as imagesOf, probe, setThreads, setWorkers, threads, toApng, version } from "../lumivert.js";
import type { AbortError, ConversionError, Image, Info, Progress, Result } from "../lumivert.js";

export async function use(gif: Uint8Array): Promise<string[]> {
    setThreads(1);
    setWorkers(2);
    const count: number = await threads();
    const text: string = await version();
    const progress: Progress[] = [];
    const result: Result = await convert(gif, {
        name: "pic.gif", interlace: true, histogram: false, salvage: true, software: false,
        skipPlainText: true, smallest: true, onProgress: (p) => void progress.push(p),
        signal: new AbortController().signal,
    });
    const images: Image[] = result.images;
    const bytes: Uint8Array = images[0].png;
    const animation = await toApng(gif.buffer, { name: "pic.gif", salvage: true });
    const info: Info = await probe(new DataView(gif.buffer));
    const delays: number[] = info.images.map((image) => image.delay);
    const names: string[] = [];
    for await (const image of imagesOf(gif, { name: "pic.gif", salvage: true })) names.push(image.name);
    try {
        await convert(gif);
    } catch (caught) {
        if (caught instanceof DOMException && caught.name === "AbortError") {
            const finished: Image[] = (caught as AbortError).images;
            return [String(finished.length)];
        }
        const error = caught as ConversionError;
        const why: string = `${error.code} ${error.reason} ${error.messages} ${error.status} ${error.count ?? 0}`;
        return [why];
    }
    return [text, String(count), String(bytes.length), animation.images[0].name, String(delays), result.messages, ...names];
}
