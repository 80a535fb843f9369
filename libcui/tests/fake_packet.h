// A packet link inside the test process: records every call and hands each
// sent record straight to an emulated armband model, whose replies wait in a
// queue for packet_recvfrom. An empty queue answers at once with -1.
#ifndef CUI_TESTS_FAKE_PACKET_H
#define CUI_TESTS_FAKE_PACKET_H

#include <qvemu/ArmbandModel.h>

#include <string>
#include <vector>

namespace fakepacket {

struct Calls {
    std::vector<std::string> log;  // "attach 3", "setaddr 14 4294967295", "medium 0", "init <name> 921600", "destroy"
    std::vector<std::string> initNames;
    int sends = 0;
};

void install(qvemu::ArmbandModel* model);  // null: nothing answers
Calls& calls();
void reset();
void failInit(bool fail);
void failSend(bool fail);
bool isOpen();

}  // namespace fakepacket

#endif
