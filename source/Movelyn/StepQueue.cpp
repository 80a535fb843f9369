/*
 * A mutex guards the deque, the running name and the stop flag, and one condition variable serves
 * both the worker's wait for work and the callers' wait for idleness. Steps enter at the back; the
 * worker takes them from the front and runs them unlocked, so a step can queue more. Destruction
 * clears the queue and raises the flag before it joins.
 */
#include "StepQueue.h"

#include "AppLog.h"

#include <qvplatform/Log.h>

#include <exception>

namespace movelyn {

StepQueue::StepQueue(std::function<void()> onIdle) : onIdle_(std::move(onIdle)) {
    worker_ = std::thread([this] { run(); });
}

StepQueue::~StepQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.clear();
        stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void StepQueue::add(std::string name, Step step) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        steps_.emplace_back(std::move(name), std::move(step));
    }
    cv_.notify_all();
}

void StepQueue::cancelAllOperations() {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.clear();
}

bool StepQueue::isBusy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !running_.empty() || !steps_.empty();
}

std::string StepQueue::runningStep() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

bool StepQueue::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return running_.empty() && steps_.empty(); });
}

void StepQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        cv_.wait(lock, [this] { return stop_ || !steps_.empty(); });
        if (steps_.empty()) return;  // stopping
        auto [name, step] = std::move(steps_.front());
        steps_.pop_front();
        // An empty name gets a placeholder, since an empty running_ means that nothing runs.
        running_ = name.empty() ? "step" : name;
        lock.unlock();
        try {
            step();
        } catch (const std::exception& e) {
            appLog("armband step " + name + " ended by an exception: " + qvp::loggable(e.what()));
        } catch (...) {
            appLog("armband step " + name + " ended by an exception");
        }
        // What the step captured is destroyed unlocked and while running_ is still set, so waiters
        // see idleness only afterwards.
        step = nullptr;
        lock.lock();
        running_.clear();
        bool idle = steps_.empty();
        cv_.notify_all();
        // The callback runs unlocked, so it may call add; waitUntilIdle can return before it has
        // finished.
        if (idle && onIdle_) {
            lock.unlock();
            onIdle_();
            lock.lock();
        }
    }
}

}  // namespace movelyn
