#pragma once
// The patch server's mirrors during one patch run: which of them still serve,
// and which one each download goes to. A mirror that refuses, stalls or
// serves a wrong body is set aside for the rest of the run; the downloads
// spread across the others. A mirror that says it is busy (503, 429) gets
// fewer downloads at once, down to one; a download waits for its turn there.
//
// Thread-safe: the download threads acquire, release and set aside at once.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dorazo {

class MirrorSet {
public:
    // `urls`: the mirrors' base addresses in the order they are tried (at
    // least one). `set_aside_before`: mirrors already set aside, by index,
    // with the reason (the list stage logged them; they are not logged again).
    explicit MirrorSet(std::vector<std::string> urls, std::map<std::size_t, std::string> set_aside_before = {});
    MirrorSet(const MirrorSet&) = delete;
    MirrorSet& operator=(const MirrorSet&) = delete;

    [[nodiscard]] const std::vector<std::string>& urls() const { return urls_; }
    [[nodiscard]] const std::string& url(std::size_t mirror) const { return urls_.at(mirror); }

    // The mirror for the next download: the healthy one with the fewest
    // downloads in flight; on a tie `preferred` (the mirror a worker used
    // last, whose connection is still open), else the first in order. The
    // download counts as in flight there until release(). Never empty: the
    // last healthy mirror is never set aside. While every healthy mirror has
    // as many downloads in flight as it takes (slow_down), waits for one to
    // end, unless the stop condition holds.
    [[nodiscard]] std::size_t acquire(std::optional<std::size_t> preferred);
    void release(std::size_t mirror);

    // `mirror` said it is busy: it takes one download fewer at once than it
    // has in flight now, and at least one. Logged when the number changes.
    void slow_down(std::size_t mirror);
    // The downloads `mirror` takes at once; nothing while it never said it is busy.
    [[nodiscard]] std::optional<std::size_t> limit(std::size_t mirror) const;
    // Ends every wait for a turn while `stop` holds (the run's cancel flag):
    // the download then takes a mirror over its number and sees the flag.
    void stop_waiting_when(std::function<bool()> stop);

    // Sets `mirror` aside for the rest of the run and logs it once with the
    // reason, unless it is the last healthy mirror: a run keeps one to retry
    // on, and its failures then fail only the file at hand. True when the
    // mirror is (now or already) set aside.
    bool set_aside(std::size_t mirror, const std::string& reason);

    [[nodiscard]] bool is_healthy(std::size_t mirror) const;
    // The healthy mirrors, in order.
    [[nodiscard]] std::vector<std::size_t> healthy() const;

private:
    const std::vector<std::string> urls_;
    mutable std::mutex mutex_;
    std::vector<bool> set_aside_;         // guarded by mutex_
    std::vector<std::size_t> in_flight_;  // guarded by mutex_
    std::vector<std::optional<std::size_t>> limit_;  // guarded by mutex_
    std::function<bool()> stop_;  // set before the downloads start
    std::condition_variable turn_;
};

// Holds one download's place at a mirror and gives it back on every way out.
class MirrorLease {
public:
    MirrorLease(MirrorSet& mirrors, std::optional<std::size_t> preferred)
        : mirrors_(mirrors), mirror_(mirrors.acquire(preferred)) {}
    ~MirrorLease() {
        if (held_) {
            mirrors_.release(mirror_);
        }
    }
    MirrorLease(const MirrorLease&) = delete;
    MirrorLease& operator=(const MirrorLease&) = delete;

    [[nodiscard]] std::size_t mirror() const { return mirror_; }
    [[nodiscard]] const std::string& url() const { return mirrors_.url(mirror_); }
    // Gives this place back and takes one at the mirror acquire() picks
    // now, waiting for a turn there like a new download.
    void move_on() {
        mirrors_.release(mirror_);
        held_ = false;
        mirror_ = mirrors_.acquire(std::nullopt);
        held_ = true;
    }
    // Gives this place back while `pause` runs, then waits for a turn at the
    // mirror acquire() picks (this one again when it has room). Returns what
    // `pause` returned.
    bool pause_without_place(const std::function<bool()>& pause) {
        mirrors_.release(mirror_);
        held_ = false;
        const bool result = pause();
        mirror_ = mirrors_.acquire(mirror_);
        held_ = true;
        return result;
    }

private:
    MirrorSet& mirrors_;
    std::size_t mirror_;
    bool held_ = true;
};

}  // namespace dorazo
