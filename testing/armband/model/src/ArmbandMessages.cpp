// The armband's message store: the display messages and the reminder texts
// share it, and one erase empties all of them.
#include <qvemu/ArmbandModel.h>

#include <mutex>

namespace qvemu {

namespace {
// welcome message and the four goal messages
constexpr std::uint16_t kMessageParams[] = {107, 101, 102, 103, 104};
}  // namespace

void ArmbandModel::eraseMessageStore() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::uint16_t id : kMessageParams) params_[id] = ParamValue{};
    }
    tables_.clearReminderTexts();
}

}  // namespace qvemu
