#pragma once

// The read-ahead: a queue of lines and the blocks of one large page, worked
// ahead of the run by helper threads, and taken back by the run in list
// order, each as the run would have found it itself. How and why:
// doc/design.md, "Read-ahead".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "body.h"
#include "helper_count.h"
#include "platform.h"
#include "queued_line.h"
#include "resolver.h"

// How many helpers a run may have at most: none where the tool is built
// without them; else by the queue and the process's limit of open files.
std::size_t most_helpers_for_this_run();

// BODYWELD_FIXED_HELPERS (CMake): that many helpers always; 0 lets the
// count rule decide.
extern const std::size_t fixed_helpers_of_build;

// Decides how many helpers take jobs (helpers_for, or a test's own).
using helper_count_rule = std::function<std::size_t(const job_signs&)>;

// Large: made once for a run.
class job_queue {
public:
    // Lines in the queue at once.
    static constexpr std::size_t queue_size = 24;
    // Large pages (not read whole) that helpers hold open at once.
    static constexpr std::size_t large_pages_held = 4;
    // Blocks of the large page being merged, read at once, each as large as
    // copy_body's own.
    static constexpr std::size_t block_count = 8;
    static constexpr std::size_t block_size = builtin_block;
    // A job that keeps its helper or the run this long waits for the system.
    static constexpr std::chrono::microseconds slow_job_time = waits_for_the_system;
    // Jobs in a row that take no sample of whether pages are in memory.
    static constexpr std::size_t jobs_a_sample = 16;
    // How long the run's end waits for a helper busy with a job.
    static constexpr std::chrono::milliseconds grace{20};

    // `resolver` is the run's own, for the jobs it does itself. At most
    // `most` helpers; `fixed` of them always where not 0, else as `rule`
    // says each time the run takes a job.
    job_queue(page_resolver& resolver, const file_identity& output, std::size_t most = most_helpers_for_this_run(),
         std::size_t fixed = fixed_helpers_of_build, helper_count_rule rule = helpers_for);
    // Joins the helpers; one still busy after `grace` is left running.
    ~job_queue();
    job_queue(const job_queue&) = delete;
    job_queue& operator=(const job_queue&) = delete;

    // Lines
    // -----
    bool full() const;
    bool empty() const;
    // Adds a line to be done (the line is copied): not when full().
    void add(line_task task, const list_line& line);
    // The oldest line, done (by the run now, where no helper has taken it),
    // its page as it is now.
    queued_line& oldest();
    // Done with the oldest line: its page is closed.
    void drop_oldest();

    // Blocks of a large page
    // ----------------------
    // Whether helpers may read blocks at all.
    bool may_read_blocks() const { return most_helpers_ > 0; }
    // From now on the blocks of `page` from `from` up to `end` are jobs,
    // read through a handle of their own. False where they cannot be: then
    // the run reads on alone.
    bool read_blocks(std::FILE* page, std::uint64_t from, std::uint64_t end);
    // The next bytes of those blocks, in order, up to `wanted`: fewer only
    // where a block was cut short (the file's end, or a failed read: then
    // `failed`), which ends them.
    std::size_t take_block_bytes(char* to, std::size_t wanted, bool& failed);
    // The run is done with the page's blocks.
    void end_blocks();

    std::size_t helpers_started() const { return threads_.size(); }
    // For tests: waits until no helper is busy and none may take a job.
    void wait_until_helpers_idle();

private:
    struct shared;
    struct block_set;

    // The oldest line done: by the run now where no helper has taken it,
    // else waited for.
    void do_or_wait_for_line(std::uint64_t number);
    // The run has taken a job of `kind`: the count is asked for anew.
    void recount_helpers(job_kind kind);
    // So many helpers may take jobs from now on; threads are started up to
    // that many, as far as they can be.
    void let_helpers_work(std::size_t wanted);
    // The run's own opening of the line's page, as without help.
    void open_as_run(queued_line& line);

    page_resolver& resolver_;
    const std::size_t most_helpers_;
    const std::size_t fixed_helpers_;
    const std::size_t processors_;
    const helper_count_rule rule_;
    // Kept alive by each helper too: one still held up in the system when
    // the run ends finds it.
    std::shared_ptr<shared> shared_;
    static inline std::shared_ptr<shared>* kept_for_detached_helpers_ = nullptr;
    std::vector<std::thread> threads_;
    // A thread could not be started: the run goes on with those it has.
    bool cannot_start_more_ = false;
};
