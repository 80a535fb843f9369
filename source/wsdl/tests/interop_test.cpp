// Interoperability with an independent SOAP peer (spyne with schema
// validation): it must accept every request the client sends, and the client
// must read its replies.
#include "MovelynService.h"

#include <qv_settings.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

using namespace movelyn;

namespace {

// The spyne peer as a child process, stopped and reaped on destruction.
class SpynePeer {
public:
    // The peer's port arrives as the first line of its standard output. Without the environment
    // variable, or when no pipe can be made, port_ stays 0 and the test stops at its first
    // assertion rather than being skipped.
    SpynePeer() {
        const char* script = std::getenv("QV_SPYNE_SERVER");
        if (!script) return;
        int out[2];
        if (pipe(out) != 0) return;
        // If fork fails, pid_ is -1 and the parent's path below still ends well: with no other
        // holder of the write end, the first read returns 0 and the port is 0.
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/python3", "python3", script, QV_PARTNER_SERVICE_NAMESPACE,
                  QV_PARTNER_DATACONTRACT_NAMESPACE, nullptr);
            // Reached only if exec failed. Plain exit would run the exit handlers and flush the
            // stdio buffers copied from the test program.
            _exit(127);
        }
        // The parent has to drop its own write end, or a child that dies early would never show as
        // end of file and the loop would sit out its full wait.
        close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        // The 15 s apply to each wait for more output, not to the whole line. Text may come in
        // several pieces, so they are gathered until a newline is seen.
        while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) == 1) {
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        // atoi stops at the newline, so "8123\n" gives 8123; an empty line or an error text gives
        // 0, which counts as not started.
        port_ = std::atoi(line.c_str());
    }
    ~SpynePeer() {
        // The guard matters: kill with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Text for failure messages: the transport error if there is one, else the class of each body
// part, with code and string for a fault. A reply with neither gives an empty string.
std::string describe(const MovelynBindingResponse& r) {
    if (r.error()) return "error: " + r.error()->localizedDescription();
    std::string s;
    if (r.bodyParts())
        for (const auto& p : *r.bodyParts()) {
            s += p->className();
            if (auto f = std::dynamic_pointer_cast<SOAPFault>(p))
                s += " " + f->faultcode.value_or("") + " " + f->faultstring.value_or("");
            s += "; ";
        }
    return s;
}

// Null unless the call had no error and brought exactly one body part of type T. A fault therefore
// gives null as well, and describe() then tells what came instead.
template <class T>
std::shared_ptr<T> only(const MovelynBindingResponse& r) {
    if (r.error() || !r.bodyParts() || r.bodyParts()->size() != 1) return nullptr;
    return std::dynamic_pointer_cast<T>(r.bodyParts()->front());
}

}  // namespace

// One peer serves all the calls in turn. ASSERT guards pointers that later lines dereference and
// ends the whole test; EXPECT lets the remaining calls run.
TEST(Interop, SpynePeerAcceptsEveryRequestAndIsRead) {
    SpynePeer peer;
    ASSERT_GT(peer.port(), 0) << "spyne peer did not start (python3-spyne installed?)";
    // Each call gets a new binding, so no binding state carries over from one call to the next.
    auto binding = [&] {
        auto b = BasicHttpBinding_IMovelynServiceBinding::createWithAddress(
            "http://127.0.0.1:" + std::to_string(peer.port()) + "/");
        b->setDefaultTimeout(5);
        return b;
    };
    {
        auto req = std::make_shared<MovelynService_Login>();
        // These characters must be escaped in the request and unescaped from the reply, since the
        // same name is expected back.
        req->setA_Username(std::string("m<&>"));
        req->setA_Password(std::string("pw"));
        auto r = binding()->LoginUsingParameters(req);
        auto p = only<MovelynService_LoginResponse>(*r);
        ASSERT_TRUE(p && p->LoginResult()) << describe(*r);
        EXPECT_EQ(p->LoginResult()->UserName(), "m<&>");
        EXPECT_EQ(p->LoginResult()->SecurityToken(), "spyne-token");
        EXPECT_EQ(p->LoginResult()->LogLevel(), tns1_LogLevel_Warning);
        EXPECT_EQ(p->LoginResult()->HasDisplay(), true);
        ASSERT_TRUE(p->LoginResult()->SubjectConfig());
        // 71.5 has an exact binary form, so no tolerance is needed.
        EXPECT_EQ(p->LoginResult()->SubjectConfig()->Weight(), 71.5);
        EXPECT_EQ(p->LoginResult()->SubjectConfig()->Gender(), tns1_Gender_Male);
    }
    {
        auto req = std::make_shared<MovelynService_GetUserInfo>();
        // Not the token that the login returned: these calls don't build on its result.
        req->setA_SecurityToken(std::string("t"));
        auto r = binding()->GetUserInfoUsingParameters(req);
        auto p = only<MovelynService_GetUserInfoResponse>(*r);
        ASSERT_TRUE(p && p->GetUserInfoResult()) << describe(*r);
        EXPECT_EQ(p->GetUserInfoResult()->UserName(), "by-token");
    }
    {
        auto req = std::make_shared<MovelynService_Log>();
        req->setA_SecurityToken(std::string("t"));
        auto e = std::make_shared<tns1_LogEntry>();
        e->setActivityId(tns1_ActivityId_Unknown);
        e->setEventDetail(std::string("detail"));
        e->setEventId(tns1_EventId_Unknown);
        e->setLevel(tns1_LogLevel_Critical);
        req->setA_LogEntry(e);
        auto r = binding()->LogUsingParameters(req);
        // Only the reply's type is checked here.
        EXPECT_TRUE(only<MovelynService_LogResponse>(*r)) << describe(*r);
    }
    // The two serials expect opposite answers, true for SN-1 and false for SN-9, so a constant
    // result can't pass.
    for (const char* serial : {"SN-1", "SN-9"}) {
        auto req = std::make_shared<MovelynService_IsAssociated>();
        req->setA_SecurityToken(std::string("t"));
        req->setA_SerialNumber(std::string(serial));
        auto r = binding()->IsAssociatedUsingParameters(req);
        auto p = only<MovelynService_IsAssociatedResponse>(*r);
        ASSERT_TRUE(p && p->IsAssociatedResult()) << describe(*r);
        EXPECT_EQ(p->IsAssociatedResult()->IsAssociated(), std::string(serial) == "SN-1");
    }
    {
        auto req = std::make_shared<MovelynService_Associate>();
        req->setA_SecurityToken(std::string("t"));
        req->setA_SerialNumber(std::string("SN-1"));
        auto r = binding()->AssociateUsingParameters(req);
        auto p = only<MovelynService_AssociateResponse>(*r);
        ASSERT_TRUE(p) << describe(*r);
        EXPECT_EQ(p->AssociateResult(), true);
    }
    {
        auto req = std::make_shared<MovelynService_UploadData>();
        req->setA_SecurityToken(std::string("t"));
        auto pkg = std::make_shared<tns1_DataPackage>();
        auto list = std::make_shared<tns1_ArrayOfDataSession>();
        // Two sessions make the list element repeat: 1600000000 to 1600000060, and 1600003600 to
        // 1600003660.
        for (int i = 0; i < 2; ++i) {
            auto s = std::make_shared<tns1_DataSession>();
            s->setStartTime(DateTime{1600000000.0 + i * 3600});
            s->setEndTime(DateTime{1600000000.0 + i * 3600 + 60});
            s->setMinutes(std::string("AQAAAA=="));
            list->addDataSession(s);
        }
        pkg->setSessions(list);
        pkg->setStartTime(DateTime{1600000000});
        req->setA_Result(pkg);
        auto r = binding()->UploadDataUsingParameters(req);
        auto p = only<MovelynService_UploadDataResponse>(*r);
        ASSERT_TRUE(p) << describe(*r);
        // Differs from every time sent above, so an echo of the upload would not pass.
        EXPECT_EQ(p->UploadDataResult(), DateTime{1614834367});
    }
    {
        auto req = std::make_shared<MovelynService_Logout>();
        req->setA_SecurityToken(std::string("t"));
        auto r = binding()->LogoutUsingParameters(req);
        EXPECT_TRUE(only<MovelynService_LogoutResponse>(*r)) << describe(*r);
    }
    {
        // A request with no member set must be accepted too.
        auto r = binding()->GetServerTimeUTCUsingParameters(std::make_shared<MovelynService_GetServerTimeUTC>());
        auto p = only<MovelynService_GetServerTimeUTCResponse>(*r);
        ASSERT_TRUE(p) << describe(*r);
        EXPECT_EQ(p->GetServerTimeUTCResult(), DateTime{1614834367});
    }
    {
        auto req = std::make_shared<MovelynService_ImportUserData>();
        req->setA_SecurityToken(std::string("t"));
        // The fraction has to be sent as such, not as a whole number.
        req->setUid(2.5);
        auto r = binding()->ImportUserDataUsingParameters(req);
        auto p = only<MovelynService_ImportUserDataResponse>(*r);
        ASSERT_TRUE(p) << describe(*r);
        EXPECT_EQ(p->ImportUserDataResult(), true);
    }
    {
        // another value, another answer
        auto req = std::make_shared<MovelynService_ImportUserData>();
        req->setA_SecurityToken(std::string("t"));
        req->setUid(1);
        auto r = binding()->ImportUserDataUsingParameters(req);
        auto p = only<MovelynService_ImportUserDataResponse>(*r);
        ASSERT_TRUE(p) << describe(*r);
        // The assertion before this keeps a missing reply from passing as false.
        EXPECT_EQ(p->ImportUserDataResult(), false);
    }
}
