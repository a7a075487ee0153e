// Many named inputs in one process: while the outputs of one input compress, the next inputs are
// read and decoded. A small window of inputs is in flight, each converted by the driver on a
// thread of its own, with a context of its own on the caller's pool; the calling thread finishes
// them strictly in input order. An input's messages are logged while it runs and written onto
// the caller's streams once every input before it is finished; its outputs take their names, and
// -d renames it, only after that too; and an input whose reading the ones still in flight could
// change (their outputs, their -d names, a symbolic link on its path) waits until they are done.
// lumivert_convert_paths (lib/lumivert.h) is its face; lumivert's entry point calls it.
#pragma once

#include <string>

namespace lumivert {

// 1 when converting input `later` may depend on what converting `earlier`, still in flight,
// does to the file system, as far as their names tell: `later`'s path or its outputs meet
// `earlier`'s outputs, its input's name or its -d name, compared without regard to case and to
// folders. (A path through a symbolic link, which may lead anywhere, waits too.)
int inputs_interfere(const std::string& earlier, const std::string& later);

} // namespace lumivert
