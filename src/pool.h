#pragma once

// The run's helpers: one set of threads that does, ahead of the run, the
// work that mostly waits for the system. Most of what many small pages cost
// is the system's (opening, identifying and closing each one), and a page on
// a share answers each read a round trip later. So helpers take jobs from
// the pool while the run merges: a line of the list to look up (before an
// existing output is emptied), a page to open with its first block, a block
// of the large page being merged.
//
// Jobs go in in list order and come back in list order. The run does the
// oldest job itself where no helper has taken it, rather than wait, and
// never a later one: a later one may keep it for long (a page on a slow
// share) while the oldest, done meanwhile, ends the run. The run does all
// that shows (writing the output, every message) itself; helpers open plain
// files only and leave whatever else a line leads to to the run. So nothing
// that helpers do can be seen but its speed.
//
// The memory is fixed: the queue of lines, and the blocks of one large page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "body.h"
#include "helper_policy.h"
#include "platform.h"
#include "queued_line.h"
#include "resolver.h"

// How many helpers a run may have at most: none where the tool is built
// without them; else as many as the queue has lines to spare beyond the
// large pages it holds open, and as few as the process's limit of open files
// asks.
std::size_t most_helpers_for_this_run();

// BODYWELD_FIXED_HELPERS (CMake): a build with that many helpers always, for
// comparing the run's own choice with fixed counts; 0 lets the run decide.
extern const std::size_t fixed_helpers_of_build;

// Large: made once for a run.
class pool {
public:
    // Lines in the queue at once. With the first blocks they bound the
    // queue's memory (1.5 MiB) and the pages held open ahead. A share or a
    // cold disk keeps as many questions in flight as helpers may be given,
    // and answers more at once than a run could ask (a disk's queue takes
    // 32, a share's server grants a client dozens): twenty keep either busy.
    static constexpr std::size_t queue_size = 24;
    // Large pages in the queue, which are not read whole, held open at once
    // beside the one each helper opens: a few, so that the lines after a
    // large page are begun too; they bound the descriptors held ahead.
    static constexpr std::size_t large_pages_held = 4;

    // Blocks of the large page being merged, read at once into buffers of
    // their own: a block is as large as copy_body's own, and eight bound the
    // memory to 6 MiB (within 8 MiB of a tiny run on a share); eight at once
    // keep a share's round trips overlapped.
    static constexpr std::size_t block_count = 8;
    static constexpr std::size_t block_size = builtin_block;

    // A job that keeps its helper (or the run) this long waits for the
    // system, not the processor: far longer than anything on a local disk
    // in the page cache takes, and shorter than a round trip of a share.
    static constexpr std::chrono::microseconds slow_job{500};

    // `resolver` is the run's own, for the jobs it does itself; each helper
    // has its own. Helpers are started as the policy lets them, up to `most`
    // (`most` and `fixed` are the run's own but for the tests, which fix a
    // count); where none can be started, the run does every job itself, the
    // same way.
    pool(page_resolver& resolver, const file_identity& output, std::size_t most = most_helpers_for_this_run(),
         std::size_t fixed = fixed_helpers_of_build);
    // Helpers that wait for a job end and are joined. One busy with a job is
    // given `grace`, then is left what it shares and not waited for: it may
    // be held up in the system for long, and the run is over. So the run's
    // end waits `grace` at most: on any machine far longer than a job on a
    // local disk takes, and far shorter than a user notices.
    ~pool();
    static constexpr std::chrono::milliseconds grace{20};
    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;

    // Lines
    // -----
    bool full() const;
    bool empty() const;
    // Adds a line to be done (the line is copied): not when full().
    void add(line_task task, const list_line& line);
    // The oldest line, done: by a helper, or else by the run, now. Its page
    // is as it is now (read again from its start where it changed since it
    // was begun), ready to merge.
    queued_line& oldest();
    // Done with the oldest line: its page is closed.
    void drop_oldest();

    // Blocks of a large page
    // ----------------------
    // Whether helpers may read blocks at all.
    bool may_read_blocks() const { return most_helpers_ > 0; }
    // From now on, the blocks of `page` from `from` up to `end` are jobs,
    // read through a handle of the pool's own, closed once the run is done
    // with the page and no job of it is under way; those of any page before
    // end. Its reads were found slow (see large_page_reader) with more than
    // a few blocks left, yet too few for a search from none to reach eight
    // before most are read: so the most helpers read them from the first.
    // False where there are no helpers, no reads at given places or no
    // memory for the blocks: then the run reads on alone.
    bool read_blocks(std::FILE* page, std::uint64_t from, std::uint64_t end);
    // The next bytes of those blocks, in order, up to `wanted`: fewer only
    // where a block was cut short (the file's end, or a failed read: then
    // `failed`), which ends them.
    std::size_t take_block_bytes(char* to, std::size_t wanted, bool& failed);
    // The run is done with the page's blocks.
    void end_blocks();

    // How many helpers have been started.
    std::size_t helpers() const { return threads_.size(); }
    // For tests: waits until no helper is busy and none may take a job.
    void wait_until_helpers_idle();

private:
    struct shared;
    struct block_set;

    // The run has taken a finished job, and lets go of the pool's `lock`: the
    // policy says how many helpers may work from now on.
    void job_taken(std::unique_lock<std::mutex>& lock, bool run_waited);
    // So many helpers may take jobs from now on: more are started where
    // there are fewer, as far as they can be.
    void let_helpers_work(std::size_t wanted);
    // The run's own opening of the line's page, as without help.
    void open_as_run(queued_line& line);

    page_resolver& resolver_;
    const std::size_t most_helpers_;
    // What the run and the helpers share, kept alive by each: a helper still
    // held up in the system when the run ends finds it. Then it is kept where
    // the process can find it too, so that it counts as in use, not as lost.
    std::shared_ptr<shared> shared_;
    static inline std::shared_ptr<shared>* kept_for_detached_helpers_ = nullptr;
    helper_policy policy_;
    // What the run's last job was: where the next is of another kind, the
    // policy starts afresh.
    std::optional<line_task> last_task_;
    std::vector<std::thread> threads_;
    // A thread could not be started: the run goes on with those it has.
    bool cannot_start_more_ = false;
};
