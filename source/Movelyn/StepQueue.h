// The operation queue of the armband steps: ONE worker thread that runs the
// steps one after another in the order they were added. Two steps never run
// together (the device registry's command lock is a try-lock: a second read
// would fail at once).
//
// Thread rules: add, cancelAllOperations, isBusy and waitUntilIdle from any
// thread but the worker's own (except add and isBusy, which a step may call).
// The idle callback runs on the worker thread after a step ends with nothing
// queued. The destructor cancels what has not started, waits for the running
// step and joins the worker: a step must never wait for the thread that
// destroys the queue.
#ifndef MOVELYN_STEPQUEUE_H
#define MOVELYN_STEPQUEUE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace movelyn {

class StepQueue {
public:
    using Step = std::function<void()>;

    explicit StepQueue(std::function<void()> onIdle = {});
    ~StepQueue();
    StepQueue(const StepQueue&) = delete;
    StepQueue& operator=(const StepQueue&) = delete;

    // Queues a step under a name (for isRunning).
    void add(std::string name, Step step);
    // Drops every step that has not started; a running one goes on.
    void cancelAllOperations();
    // A step runs or waits.
    bool isBusy() const;
    // The name of the running step, empty when none runs.
    std::string runningStep() const;
    // Waits until nothing runs or waits; false when timeout passed first.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, Step>> steps_;
    std::string running_;
    bool stop_ = false;
    std::function<void()> onIdle_;
    std::thread worker_;
};

}  // namespace movelyn

#endif
