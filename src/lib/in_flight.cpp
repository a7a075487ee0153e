#include "lib/in_flight.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "lib/driver.h"
#include "lib/lumivert.h"
#include "lib/message_log.h"
#include "png/pool.h"
#include "store/store.h"

namespace lumivert {

// Enough inputs in flight that the decoding of the next ones hides the compression and the
// renames of those before; few enough that memory follows a handful of streams.
static constexpr int most_in_flight = 4;
// A large input keeps every core busy on its own: the window takes in GIF files of this much in
// all, so that memory follows a few small streams or one large one.
static constexpr int64_t most_bytes_in_flight = 4 << 20;
// The older files an input's outputs replace that are held open across its renames.
static constexpr int most_held = 16;
// The descriptors an input in flight keeps besides those it holds (the input, its temporary
// files, their locks, its log's file). The inputs in flight take a quarter of the process's
// descriptors at most: the locks of outputs waiting for their names may take half, and one
// input alone must not be refused a file that it opens when it runs by itself.
static constexpr int descriptors_per_input = 8;
// NFS_SUPER_MAGIC, which not every C library's headers have (WebAssembly's has not).
static constexpr long nfs_magic = 0x6969;
// A conversion's own steps take a few tens of KiB of stack. glibc would reserve 8 MiB for each
// thread and keep it after the join, so that an input left to run alone when memory is short
// would find less address space than before the others ran.
static constexpr size_t slot_stack_size = 1 << 20;

static std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Case is ignored, as some file systems ignore it: a false match only costs the overlap.
static bool same_name(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// 1 when `name` may be an output of `stem`: its .png, .pNN or .apng.
static bool output_of(const std::string& name, const std::string& stem) {
    size_t n = stem.size();
    return name.size() >= n + 2 && strncasecmp(name.c_str(), stem.c_str(), n) == 0 &&
           name[n] == '.' &&
           (name[n + 1] == 'p' || name[n + 1] == 'P' || name[n + 1] == 'a' || name[n + 1] == 'A');
}

// What a conversion of `path` may read or change, by name within its folders: the input opened as
// given or with .gif, the stems of the outputs each would give, and the names -d gives each.
struct input_names {
    std::string inputs[2];
    std::string stems[2];
    std::string renamed[2];
};

static input_names names_of(const std::string& path) {
    input_names names;
    names.inputs[0] = base_name(path);
    names.inputs[1] = names.inputs[0] + ".gif";
    for (int k = 0; k < 2; ++k) {
        const std::string& input = names.inputs[k];
        names.stems[k] = input.substr(0, output_suffix_position(input));
        names.renamed[k] = input;
        if (!input.empty()) {
            names.renamed[k].back() = '_';
        }
    }
    return names;
}

// 1 when the file-system entry `name`, as some path reaches it, may be changed by `changer`.
static bool changed_by(const std::string& name, const input_names& changer) {
    for (int k = 0; k < 2; ++k) {
        if (same_name(name, changer.inputs[k]) || same_name(name, changer.renamed[k]) ||
            output_of(name, changer.stems[k])) {
            return true;
        }
    }
    return false;
}

int inputs_interfere(const std::string& earlier, const std::string& later) {
    input_names changer = names_of(earlier);
    input_names reader = names_of(later);
    // Every folder on the way may be an entry that the earlier input replaces.
    for (const std::string& path : {later, later + ".gif"}) {
        for (size_t from = 0; from <= path.size();) {
            size_t slash = path.find('/', from);
            size_t end = slash == std::string::npos ? path.size() : slash;
            if (end > from && changed_by(path.substr(from, end - from), changer)) {
                return 1;
            }
            from = end + 1;
        }
    }
    // The later input's outputs are looked at when they are opened (their mode, whether they may
    // be replaced), before its turn.
    for (int k = 0; k < 2; ++k) {
        for (int e = 0; e < 2; ++e) {
            if (same_name(reader.stems[k], changer.stems[e]) ||
                output_of(changer.inputs[e], reader.stems[k]) ||
                output_of(changer.renamed[e], reader.stems[k])) {
                return 1;
            }
        }
    }
    return 0;
}

namespace {

enum : int { slot_free, slot_assigned, slot_running, slot_done };

struct flight;

// One input in flight: its context, the log that holds its messages until its turn, and the
// thread that converts it.
struct flight_slot {
    flight* owner;
    // Descriptors of the older files that the input's names lead to, taken before its turn and
    // closed after it: the file a rename replaces is freed by the last close of it, which then
    // costs the slot's thread instead of the turns of every input after it. The slot thread's.
    int held[most_held];
    int held_count;
    int64_t bytes; // the input file's
    int as_given;  // the input is the path itself, not path.gif
    lumivert_context* context;
    context_record log_ctx; // the log's memory
    message_log log;
    message_log_streams log_streams;
    int log_open;
    int beside_others; // another input was in flight with it: it may have had less memory
    int input;
    int state;
    lumivert_result result;
    pthread_t thread;
    uint8_t* stack;
};

struct flight {
    lumivert_context* caller;
    const char* const* paths;
    const char* const* output_dirs;
    int animation;
    std::mutex lock;
    std::condition_variable changed;
    std::string folder_looked_at; // the last folder found to hold no link on its way
    int turn;                     // every input before this one is finished
    int hold_limit;               // the older files each input may hold, up to most_held
    int stopped_after;            // an input that ran out of memory: none after it goes on
    int stop;
    int shutdown;
    flight_slot slots[most_in_flight];
    int slot_count;
};

} // namespace

// An output's name as the driver places it: in the input's output folder when it has one.
static std::string name_placed(const flight& f, int input, const std::string& name) {
    const char* directory = f.output_dirs != nullptr ? f.output_dirs[input] : nullptr;
    if (directory == nullptr) {
        return name;
    }
    std::string placed = directory;
    if (!placed.empty() && placed.back() != '/') {
        placed += '/';
    }
    return placed + base_name(name);
}

// A file held open on NFS would be renamed out of the way by the client (.nfsXXXX) instead of
// replaced, and shown in its folder until the close: there it is not held.
static void hold(flight_slot& slot, const std::string& name) {
    if (slot.held_count < slot.owner->hold_limit) {
        int fd = open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct statfs file_system;
        if (fd >= 0 && fstatfs(fd, &file_system) == 0 && file_system.f_type != nfs_magic) {
            slot.held[slot.held_count++] = fd;
        } else if (fd >= 0) {
            close(fd);
        }
    }
}

// The files that the input's outputs and its -d name would replace. The input opened is the path
// itself when it was there, else path.gif, as convert_named tries them; a wrong guess only costs
// the time the holding saves.
static void hold_replaced(flight_slot& slot) {
    const flight& f = *slot.owner;
    std::string input = f.paths[slot.input];
    if (slot.as_given == 0) {
        input += ".gif";
    }
    char name[4096];
    for (int image = 0; image < (f.animation == 1 ? 1 : most_held); ++image) {
        int length = lumivert_output_name(input.c_str(), image, f.animation, name, sizeof name);
        int before = slot.held_count;
        if (length < 0 || length >= static_cast<int>(sizeof name)) {
            break;
        }
        hold(slot, name_placed(f, slot.input, name));
        if (slot.held_count == before) {
            break;
        }
    }
    if (slot.context->conversion.options.rename_source == 1 && !input.empty()) {
        input.back() = '_';
        hold(slot, input);
    }
}

static void release_replaced(flight_slot& slot) {
    for (int k = 0; k < slot.held_count; ++k) {
        close(slot.held[k]);
    }
    slot.held_count = 0;
}

static flight_slot* slot_of(flight& f, int input);

// Under the lock: an input that ended without its turn (it could not be opened, or wrote
// nothing) passes it on as soon as the inputs before it are done.
static void pass_turns(flight& f) {
    for (flight_slot* slot; (slot = slot_of(f, f.turn)) != nullptr && slot->state == slot_done;) {
        ++f.turn;
    }
}

// The input's turn comes when every input before it has its names, and no input before it ran
// out of memory, which stops the run there (the inputs before that one still finish).
static int await_turn(void* user) {
    auto* slot = static_cast<flight_slot*>(user);
    flight& f = *slot->owner;
    hold_replaced(*slot);
    std::unique_lock<std::mutex> hold_lock(f.lock);
    auto stopped = [&] { return f.stop == 1 || slot->input > f.stopped_after; };
    f.changed.wait(hold_lock, [&] { return f.turn >= slot->input || stopped(); });
    return stopped() ? 1 : 0;
}

static void* convert_slots(void* user) {
    auto* slot = static_cast<flight_slot*>(user);
    flight& f = *slot->owner;
    for (;;) {
        int input;
        {
            std::unique_lock<std::mutex> hold_lock(f.lock);
            f.changed.wait(hold_lock,
                           [&] { return slot->state == slot_assigned || f.shutdown == 1; });
            // An input assigned before a stop is never begun.
            if (f.shutdown == 1) {
                return nullptr;
            }
            slot->state = slot_running;
            input = slot->input;
        }
        const char* directory = f.output_dirs != nullptr ? f.output_dirs[input] : nullptr;
        lumivert_result result{};
        if (f.animation == 1) {
            lumivert_apng_path(slot->context, f.paths[input], directory, &result);
        } else {
            lumivert_convert_path(slot->context, f.paths[input], directory, &result);
        }
        {
            std::lock_guard<std::mutex> hold_lock(f.lock);
            slot->result = result;
            slot->state = slot_done;
            // The names of the next input may change now; its messages wait for these.
            if (result.out_of_memory == 1 && input < f.stopped_after) {
                f.stopped_after = input;
            }
            pass_turns(f);
            f.changed.notify_all();
        }
        release_replaced(*slot);
    }
}

// The slot's context takes the caller's options and writes into a log buffered as the caller's
// streams are, so that the replay hands the bytes on where the caller's streams would have.
static int prepare_slot(flight& f, flight_slot& slot, int input) {
    conversion_context& caller = f.caller->conversion;
    conversion_context& own = slot.context->conversion;
    context_init(slot.log_ctx, own.dropped, nullptr);
    if (message_log_open(slot.log, slot.log_ctx, caller.output_messages, caller.errors,
                         slot.log_streams) != 0) {
        return 1;
    }
    slot.log_open = 1;
    slot.beside_others = 0;
    lumivert_set_message_files(slot.context, slot.log.streams[0], slot.log.streams[1]);
    own.options = caller.options;
    slot.input = input;
    return 0;
}

// The input's messages onto the caller's streams, in the order written. A log that could not
// hold them all ends the run as running out of memory does.
static void replay_slot(flight& f, flight_slot& slot) {
    conversion_context& caller = f.caller->conversion;
    while (message_log_replay(slot.log, caller.output_messages, caller.errors) > 0) {
    }
    if (slot.log.failed == 1) {
        fprintf(caller.errors, "fatal error, out of memory\n");
        fprintf(caller.errors, "exiting ungracefully\n");
        slot.result.status = 1;
        slot.result.out_of_memory = 1;
        slot.result.error = LUMIVERT_E_NO_MEMORY;
    }
    message_log_close(slot.log);
    slot.log_open = 0;
}

static flight_slot* free_slot(flight& f) {
    for (int k = 0; k < f.slot_count; ++k) {
        if (f.slots[k].state == slot_free) {
            return &f.slots[k];
        }
    }
    return nullptr;
}

// The slots' states change under the lock on their threads.
static flight_slot* free_slot_locked(flight& f) {
    std::lock_guard<std::mutex> hold_lock(f.lock);
    return free_slot(f);
}

static flight_slot* slot_of(flight& f, int input) {
    for (int k = 0; k < f.slot_count; ++k) {
        if (f.slots[k].state != slot_free && f.slots[k].input == input) {
            return &f.slots[k];
        }
    }
    return nullptr;
}

// Whether the next input may join the inputs in flight, decided once for it: alone when
// something they do could change what it reads; its bytes count against the window's.
struct admission {
    int input;
    int alone;
    int64_t bytes;
    int as_given; // the path itself is there, not only path.gif
};

// 1 when a folder on the way to `path` is a symbolic link, which may lead anywhere; each folder
// is looked at once while the inputs come from it.
static bool folder_through_link(flight& f, const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path.compare(0, slash, f.folder_looked_at) == 0) {
        return false;
    }
    std::string folder = path.substr(0, slash);
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        struct stat status;
        if (lstat(folder.substr(0, end).c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
    }
    f.folder_looked_at = folder;
    return false;
}

// Inputs [finished, started) are in flight. Standard input is no file the names can tell about.
static admission admission_of(flight& f, int finished, int started) {
    admission next{started, 0, 0, 1};
    const char* path = f.paths[started];
    if (path == nullptr) {
        next.alone = 1;
        return next;
    }
    for (int earlier = finished; earlier < started && next.alone == 0; ++earlier) {
        if (f.paths[earlier] == nullptr || inputs_interfere(f.paths[earlier], path) == 1) {
            next.alone = 1;
        }
    }
    struct stat status;
    int found = lstat(path, &status) == 0 ? 1 : 0;
    if (found == 0) {
        next.as_given = 0;
        found = lstat((std::string(path) + ".gif").c_str(), &status) == 0 ? 1 : 0;
    }
    if (found == 1 && S_ISLNK(status.st_mode)) {
        next.alone = 1;
    } else if (found == 1) {
        next.bytes = status.st_size;
    }
    if (next.alone == 0 && started > finished && folder_through_link(f, path)) {
        next.alone = 1;
    }
    return next;
}

static int64_t bytes_in_flight(flight& f) {
    std::lock_guard<std::mutex> hold_lock(f.lock);
    int64_t bytes = 0;
    for (int k = 0; k < f.slot_count; ++k) {
        bytes += f.slots[k].state != slot_free ? f.slots[k].bytes : 0;
    }
    return bytes;
}

// *alone is set to 1 when the input at the returned index and those after it are to be converted
// one by one: it ran out of memory beside others, or not even its log could be made.
static int run_in_flight(flight& f, int count, lumivert_path_done_fn done, void* user, int* alone) {
    int started = 0;
    int finished = 0;
    admission next{-1, 0, 0, 1};
    while (finished < count) {
        flight_slot* slot;
        while (started < count && (slot = free_slot_locked(f)) != nullptr) {
            if (next.input != started) {
                next = admission_of(f, finished, started);
            }
            if (started > finished &&
                (next.alone == 1 || bytes_in_flight(f) + next.bytes > most_bytes_in_flight)) {
                break;
            }
            if (prepare_slot(f, *slot, started) != 0) {
                break;
            }
            slot->bytes = next.bytes;
            slot->as_given = next.as_given;
            std::lock_guard<std::mutex> hold_lock(f.lock);
            for (int k = 0; k < f.slot_count; ++k) {
                if (f.slots[k].state != slot_free) {
                    f.slots[k].beside_others = 1;
                    slot->beside_others = 1;
                }
            }
            slot->state = slot_assigned;
            ++started;
            f.changed.notify_all();
        }
        {
            std::lock_guard<std::mutex> hold_lock(f.lock);
            slot = slot_of(f, finished);
        }
        if (slot == nullptr) {
            *alone = 1;
            break;
        }
        {
            std::unique_lock<std::mutex> hold_lock(f.lock);
            f.changed.wait(hold_lock, [&] { return slot->state == slot_done; });
        }
        // What the inputs beside it took may be the memory it lacked. Before any of its outputs
        // took its name, running out of memory changed nothing that a run of it alone would
        // find (an output may replace its own input); its messages go with the slot's log.
        if (slot->result.out_of_memory == 1 && slot->beside_others == 1 &&
            slot->result.output_count == 0) {
            *alone = 1;
            break;
        }
        replay_slot(f, *slot);
        if (done != nullptr) {
            done(user, finished, &slot->result);
        }
        int stop = slot->result.out_of_memory;
        std::lock_guard<std::mutex> hold_lock(f.lock);
        slot->state = slot_free;
        ++finished;
        if (stop == 1) {
            f.stop = 1;
            f.changed.notify_all();
            break;
        }
    }
    return finished;
}

} // namespace lumivert

using namespace lumivert;

// A quarter of the descriptors the process may open.
static int descriptors_for_flight() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur / 4 > static_cast<rlim_t>(1 << 20)) {
        return 1 << 20;
    }
    return static_cast<int>(limit.rlim_cur / 4);
}

static int convert_one_by_one(lumivert_context* context, const char* const* paths,
                              const char* const* output_dirs, int from, int count, int animation,
                              lumivert_path_done_fn done, void* user) {
    for (int input = from; input < count; ++input) {
        const char* directory = output_dirs != nullptr ? output_dirs[input] : nullptr;
        lumivert_result result{};
        if (animation == 1) {
            lumivert_apng_path(context, paths[input], directory, &result);
        } else {
            lumivert_convert_path(context, paths[input], directory, &result);
        }
        if (done != nullptr) {
            done(user, input, &result);
        }
        if (result.out_of_memory == 1) {
            return input + 1;
        }
    }
    return count;
}

int lumivert_convert_paths(lumivert_context* context, const char* const* paths,
                           const char* const* output_dirs, int count, int animation,
                           lumivert_path_done_fn done, void* user) {
    if (context == nullptr || paths == nullptr || count < 0) {
        errno = EINVAL;
        return -1;
    }
    int window = count < most_in_flight ? count : most_in_flight;
    if (context->pool != nullptr) {
        int threads = pool_threads(context->conversion.pool);
        window = threads < window ? threads : window;
    } else {
        window = 1;
    }
    int descriptors = descriptors_for_flight();
    window =
        descriptors / descriptors_per_input < window ? descriptors / descriptors_per_input : window;
    // A progress callback is called on the caller's thread, as it always was.
    if (window <= 1 || context->progress != nullptr) {
        return convert_one_by_one(context, paths, output_dirs, 0, count, animation, done, user);
    }
    auto* f = new (std::nothrow) flight();
    if (f == nullptr) {
        return convert_one_by_one(context, paths, output_dirs, 0, count, animation, done, user);
    }
    f->caller = context;
    f->paths = paths;
    f->output_dirs = output_dirs;
    f->animation = animation == 1 ? 1 : 0;
    f->stopped_after = INT_MAX;
    int spare = descriptors / window - descriptors_per_input;
    f->hold_limit = spare < most_held ? spare : most_held;
    for (int k = 0; k < window; ++k) {
        flight_slot& slot = f->slots[k];
        slot.owner = f;
        slot.input = -1;
        slot.context = lumivert_context_create(context->pool);
        if (slot.context == nullptr) {
            break;
        }
        slot.context->conversion.await_turn = await_turn;
        slot.context->conversion.await_turn_user = &slot;
        // Without the thread the window is smaller; without two, the inputs go one by one.
        if (start_thread_on_stack(&slot.thread, slot_stack_size, convert_slots, &slot,
                                  &slot.stack) != 0) {
            break;
        }
        ++f->slot_count;
    }
    int finished = 0;
    int alone = 0;
    if (f->slot_count >= 2) {
        finished = run_in_flight(*f, count, done, user, &alone);
    }
    {
        std::lock_guard<std::mutex> hold(f->lock);
        f->stop = 1;
        f->shutdown = 1;
        f->changed.notify_all();
    }
    for (int k = 0; k < f->slot_count; ++k) {
        flight_slot& slot = f->slots[k];
        pthread_join(slot.thread, nullptr);
        unmap_thread_stack(slot.stack, slot_stack_size);
        // An input after a stop leaves no message.
        if (slot.log_open == 1) {
            message_log_close(slot.log);
        }
        message_log_streams_free(slot.log_streams);
    }
    for (flight_slot& slot : f->slots) {
        lumivert_context_free(slot.context);
    }
    int slots = f->slot_count;
    delete f;
    if (slots < 2 || alone == 1) {
        return convert_one_by_one(context, paths, output_dirs, finished, count, animation, done,
                                  user);
    }
    return finished;
}
