// The Java bridge from a real JVM: this host starts the JVM with the
// invocation API and -Xcheck:jni over a umockdev test bed, and runs
// qvtest.BridgeTest, which loads the command dispatcher and nothing else of
// the system: the dispatcher's first type question loads the USB port
// library. The program runs from three places (QV_COMM_LAYOUT): "jvm", a
// library directory with fake serial libraries that carry the natives the
// bridge forwards to; "real", one with the real serial libraries (which
// carry none) and an emulated armband, reached through the dispatcher the
// JVM loaded; "nolib", where no library directory exists.
#include "CommDispatcher.h"
#include "FakeRecorder.h"
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>

#include <libpacket/maintainer.h>
#include <qvplatform/Log.h>
#include <qvplatform/ProcessImage.h>
#include <qv_settings.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr unsigned kVendor = QV_USB_VENDOR_ID;

std::string layout() {
    const char* l = std::getenv("QV_COMM_LAYOUT");
    return l ? l : "";
}
bool noLibraryDirectory() { return layout() == "nolib"; }
bool fakeLibraries() { return layout() == "jvm"; }
bool realLibraries() { return layout() == "real"; }

std::string libDir() { return qvp::executableDirectory() + "/lib/"; }
std::string usbLibrary() { return libDir() + "libqvusborvio5.so"; }

int comOf(unsigned product) {
    for (const qvp::Value& v : getSerialDeviceList().value_or(qvp::Array{})) {
        if (v.asDict().get(QV_DEVICE_KEY_PRODUCTID).asUInt32() == product) {
            return v.asDict().get(QV_DEVICE_KEY_COMPORT).asInt32();
        }
    }
    return 0;
}

// Whether the library is loaded in the process (asked without keeping it).
bool loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

std::string portOf(unsigned product) { return "\\\\.\\COM" + std::to_string(comOf(product)); }

// What the JVM prints (its -Xcheck:jni warnings among it).
std::mutex g_jvmOutputMutex;
std::string g_jvmOutput;
jint JNICALL jvmPrint(FILE*, const char* format, va_list args) {
    char buf[2048];
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    std::lock_guard<std::mutex> lock(g_jvmOutputMutex);
    g_jvmOutput += buf;
    return n;
}

class Jvm : public ::testing::Environment {
public:
    void SetUp() override {
        if (!noLibraryDirectory()) {
            bed_ = new qvemu::UsbTestbed;
            // the maintainer thread must not first meet umockdev's dlsym while
            // the USB port library's initialiser holds the loader lock
            bed_->plug(9, "9", true, 0x1234);
            startSerialDeviceMaintainer(kVendor);
            stopSerialDeviceMaintainer();
            if (realLibraries()) {
                const auto id = bed_->plug(5, "1");
                model_ = std::make_unique<qvemu::ArmbandModel>(qvemu::ArmbandKind::GR24);
                link_ = std::make_unique<qvemu::ArmbandLink>(bed_->masterFd(id),
                                                             qvemu::ArmbandLink::Options{false, 921600});
                link_->setHandler(model_->handler());
                link_->start();
            } else {
                int port = 1;
                for (unsigned pid : {5u, 6u, 16u}) bed_->plug(static_cast<std::uint16_t>(pid), std::to_string(port++));
            }
        }
        std::string classPath = "-Djava.class.path=" QVCOMM_CLASSES_DIR ":" QVCOMM_TEST_CLASSES_DIR;
        std::string library = "-Dqv.comm.library=" QVCOMM_LIBRARY;
        JavaVMOption options[] = {
            {const_cast<char*>("-Xcheck:jni"), nullptr},
            {const_cast<char*>(classPath.c_str()), nullptr},
            {const_cast<char*>(library.c_str()), nullptr},
            {const_cast<char*>("-Xss1m"), nullptr},
            {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&jvmPrint)},
        };
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_10;
        args.nOptions = sizeof options / sizeof options[0];
        args.options = options;
        args.ignoreUnrecognized = JNI_FALSE;
        void* envp = nullptr;
        if (JNI_CreateJavaVM(&vm_, &envp, &args) != JNI_OK) return;
        env_ = static_cast<JNIEnv*>(envp);
        jclass local = env_->FindClass("qvtest/BridgeTest");
        if (!local) {
            env_->ExceptionDescribe();
            return;
        }
        cls_ = static_cast<jclass>(env_->NewGlobalRef(local));
        env_->DeleteLocalRef(local);
        // the class has loaded the dispatcher, and nothing has asked a type
        dispatcherLoaded_ = loaded(QVCOMM_LIBRARY);
        usbLoadedAtStart_ = loaded(usbLibrary());
    }
    void TearDown() override {
        if (vm_) vm_->DestroyJavaVM();
        if (link_) link_->stop();
        link_.reset();
        model_.reset();
        delete bed_;
    }

    static JavaVM* vm_;
    static JNIEnv* env_;
    static jclass cls_;
    static qvemu::UsbTestbed* bed_;
    static std::unique_ptr<qvemu::ArmbandModel> model_;
    static std::unique_ptr<qvemu::ArmbandLink> link_;
    static bool dispatcherLoaded_;
    static bool usbLoadedAtStart_;
};
JavaVM* Jvm::vm_ = nullptr;
JNIEnv* Jvm::env_ = nullptr;
jclass Jvm::cls_ = nullptr;
qvemu::UsbTestbed* Jvm::bed_ = nullptr;
std::unique_ptr<qvemu::ArmbandModel> Jvm::model_;
std::unique_ptr<qvemu::ArmbandLink> Jvm::link_;
bool Jvm::dispatcherLoaded_ = false;
bool Jvm::usbLoadedAtStart_ = false;

const std::string kNone =
    "open=false close=false getBaudRate=0 isTimeout=false readBytes=null listen=null writeBytes=false "
    "writeBytesWithProgress=false getBytesRead=0 setBaudRate=0 setAddr=false setEncoding=false setMedium=false "
    "setPromiscuous=false";

std::string answersOf(int build) {
    const std::string b = std::to_string(build);
    return "open=true close=true getBaudRate=" + b + " isTimeout=true readBytes=[" + b + ", " + b + "] listen=[" + b +
           "] writeBytes=true writeBytesWithProgress=true getBytesRead=" + std::to_string(build * 10) +
           " setBaudRate=" + std::to_string(921600 + build) +
           " setAddr=true setEncoding=true setMedium=true setPromiscuous=true";
}

std::string callsOf(int build, const std::string& port) {
    const std::string b = std::to_string(build) + " ";
    return b + "open obj=1 " + port + "\n" + b + "close obj=1\n" + b + "getBaudRate\n" + b + "getLastError\n" + b +
           "readBytes 2\n" + b + "listen\n" + b + "writeBytes 3 of 3\n" + b + "writeBytesWithProgress 3 of 3\n" + b +
           "getBytesRead\n" + b + "setBaudRate 921600\n" + b + "setAddr 14 -1\n" + b + "setEncoding 1\n" + b +
           "setMedium 0\n" + b + "setPromiscuous 1\n";
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Jvm::env_, nullptr) << "the JVM did not start";
        ASSERT_NE(Jvm::cls_, nullptr) << "qvtest.BridgeTest not found";
        env_ = Jvm::env_;
        qvfake_reset();
    }
    void TearDown() override {
        std::lock_guard<std::mutex> lock(g_jvmOutputMutex);
        EXPECT_EQ(g_jvmOutput.find("WARNING"), std::string::npos) << g_jvmOutput;
        g_jvmOutput.clear();
    }

    std::string callAll(bool alias) {
        jmethodID m = env_->GetStaticMethodID(Jvm::cls_, "callAll", "(Z)Ljava/lang/String;");
        auto s = static_cast<jstring>(env_->CallStaticObjectMethod(Jvm::cls_, m, alias ? JNI_TRUE : JNI_FALSE));
        if (env_->ExceptionCheck()) {
            env_->ExceptionDescribe();
            return "exception";
        }
        const char* chars = env_->GetStringUTFChars(s, nullptr);
        std::string result = chars;
        env_->ReleaseStringUTFChars(s, chars);
        env_->DeleteLocalRef(s);
        return result;
    }

    // initPortName with a name given in UTF-16 units; null for a Java null.
    bool init(bool alias, const std::u16string* name) {
        jstring s = nullptr;
        if (name) s = env_->NewString(reinterpret_cast<const jchar*>(name->data()), static_cast<jsize>(name->size()));
        jmethodID m = env_->GetStaticMethodID(Jvm::cls_, "init", "(ZLjava/lang/String;)Z");
        jboolean r = env_->CallStaticBooleanMethod(Jvm::cls_, m, alias ? JNI_TRUE : JNI_FALSE, s);
        if (s) env_->DeleteLocalRef(s);
        EXPECT_FALSE(env_->ExceptionCheck());
        return r == JNI_TRUE;
    }
    bool init(bool alias, const std::string& ascii) {
        std::u16string u(ascii.begin(), ascii.end());
        return init(alias, &u);
    }

    // The devices get their COM numbers when the dispatcher's first type
    // question loads the USB port library: asks one (a port without a
    // device) when none was asked yet.
    void numbered() {
        if (getSerialDeviceList()) return;
        ASSERT_TRUE(init(false, "\\\\.\\COM999"));
        EXPECT_EQ(callAll(false), kNone);
        ASSERT_TRUE(getSerialDeviceList()) << "the dispatcher's type question started the maintainer";
    }

    JNIEnv* env_ = nullptr;
    qvp::LogCapture log_;
};

// Runs first: nothing stored, nothing held.
TEST_F(Bridge, BeforeInitPortNameEveryNativeGivesItsNoneResult) {
    if (noLibraryDirectory()) GTEST_SKIP();
    for (bool alias : {false, true}) {
        SCOPED_TRACE(alias ? "second name" : "first name");
        log_.clear();
        EXPECT_EQ(callAll(alias), kNone);
        for (const char* op : {"open", "close", "getBaudRate", "isTimeout", "readBytes", "listen", "getBytesRead",
                               "setBaudRate", "setAddr", "setEncoding", "setMedium", "setPromiscuous"}) {
            EXPECT_TRUE(log_.contains(std::string(op) + ": library not loaded\n")) << op;
        }
        // writeBytesWithProgress reports under the name of writeBytes
        int writeLines = 0;
        for (const auto& r : log_.records()) writeLines += r.text == "writeBytes: library not loaded\n";
        EXPECT_EQ(writeLines, 2);
        EXPECT_FALSE(log_.contains("writeBytesWithProgress: library not loaded"));
        EXPECT_TRUE(log_.contains("Java_com_quovera_device_serial_SerialPort3_open"));
        EXPECT_EQ(log_.contains("Java_com_quovera_serialComm_device_serial_SerialPort_open"), alias);
    }
    EXPECT_STREQ(qvfake_calls(), "");
}

TEST_F(Bridge, InitPortNameLengthLimits) {
    struct Case {
        const char* what;
        std::u16string name;
        bool stored;
    };
    const Case cases[] = {
        {"511 characters", std::u16string(511, u'A'), true},
        {"512 characters", std::u16string(512, u'A'), false},
        {"600 characters", std::u16string(600, u'A'), false},
        {"255 two-byte characters (510 bytes)", std::u16string(255, u'\u00e9'), true},
        {"256 two-byte characters (512 bytes)", std::u16string(256, u'\u00e9'), false},
        {"170 three-byte characters (510 bytes)", std::u16string(170, u'\u20ac'), true},
        {"171 three-byte characters (513 bytes)", std::u16string(171, u'\u20ac'), false},
        {"empty", std::u16string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool alias : {false, true}) {
            log_.clear();
            EXPECT_EQ(init(alias, &c.name), c.stored);
            EXPECT_EQ(log_.contains("initPortName: name too long\n"), !c.stored);
        }
    }
    // a Java null
    log_.clear();
    EXPECT_FALSE(init(false, nullptr));
    EXPECT_FALSE(init(true, nullptr));
    EXPECT_TRUE(log_.contains("initPortName: could not get port name\n"));

    // a refused name leaves the store empty: nothing is loaded
    const std::u16string tooLong(600, u'A');
    ASSERT_FALSE(init(false, &tooLong));
    log_.clear();
    EXPECT_EQ(callAll(false), kNone);
    EXPECT_TRUE(log_.contains("getBaudRate: library not loaded\n"));
    EXPECT_FALSE(log_.contains("LoadLibraryForPort"));
    EXPECT_STREQ(qvfake_calls(), "");
}

TEST_F(Bridge, TheJvmLoadsTheDispatcherAloneAndItsTypeQuestionLoadsTheUsbPortLibrary) {
    if (noLibraryDirectory()) GTEST_SKIP();
    EXPECT_TRUE(Jvm::dispatcherLoaded_);
    EXPECT_FALSE(Jvm::usbLoadedAtStart_) << "nothing in this process holds the USB port library";
    numbered();
    EXPECT_TRUE(loaded(usbLibrary())) << "the dispatcher holds it";
}

TEST_F(Bridge, ForwardsToTheLibraryOfThePortsType) {
    if (!fakeLibraries()) GTEST_SKIP();
    numbered();
    const int receiverCom = comOf(6);
    const std::string fake24 = libDir() + "libqvserialorvio24.so";
    struct Case {
        unsigned pid;
        bool alias;
        int build;
    };
    // address -1: a GR24 armband always gets the first build; a receiver is type 4
    for (const Case& c : {Case{5, false, 24}, Case{5, true, 24}, Case{6, false, 25}, Case{6, true, 25}}) {
        SCOPED_TRACE(testing::Message() << "product " << c.pid << (c.alias ? " second name" : " first name"));
        const std::string port = portOf(c.pid);
        ASSERT_TRUE(init(c.alias, port));
        qvfake_reset();
        log_.clear();
        EXPECT_EQ(callAll(c.alias), answersOf(c.build));
        EXPECT_EQ(std::string(qvfake_calls()), callsOf(c.build, port));
        EXPECT_FALSE(log_.contains("not loaded"));
        EXPECT_EQ(log_.contains("Java_com_quovera_serialComm_device_serial_SerialPort_open"), c.alias);
    }
    // the library is held until the next initPortName
    ASSERT_TRUE(init(false, portOf(5)));
    EXPECT_EQ(callAll(false), answersOf(24));
    EXPECT_TRUE(loaded(fake24));
    ASSERT_TRUE(init(false, portOf(6)));
    EXPECT_FALSE(loaded(fake24));
    // every type question went to the one device list
    EXPECT_EQ(comOf(6), receiverCom);
}

TEST_F(Bridge, MissingTargetsGiveNoneResults) {
    if (!fakeLibraries()) GTEST_SKIP();
    numbered();
    // the RX720 library has no Java natives
    for (bool alias : {false, true}) {
        ASSERT_TRUE(init(alias, portOf(16)));
        log_.clear();
        EXPECT_EQ(callAll(alias), kNone);
        for (const char* op : {"open", "close", "getBaudRate", "isTimeout", "readBytes", "listen", "writeBytes",
                               "writeBytesWithProgress", "getBytesRead", "setBaudRate", "setAddr", "setEncoding",
                               "setMedium", "setPromiscuous"}) {
            EXPECT_TRUE(log_.contains(std::string(op) + ": GetProcAddress error")) << op;
        }
    }
    // a name without a device of a served type: nothing is loaded
    ASSERT_TRUE(init(false, "\\\\.\\COM999"));
    log_.clear();
    EXPECT_EQ(callAll(false), kNone);
    EXPECT_TRUE(log_.contains("LoadLibraryForPort(\\\\.\\COM999,-1) unrecognized type 0xFFFFFFFF\n"));
    EXPECT_TRUE(log_.contains("open: library not loaded\n"));
}

// The real serial libraries carry no natives for the bridge: each forward
// ends in its missing-native result, after the port's type chose the
// library. The armband is reached through the dispatcher that the JVM
// loaded, by its C entry points.
TEST_F(Bridge, ArmbandIsReachedCallAfterCallThroughTheDispatcherTheJvmLoaded) {
    if (!realLibraries()) GTEST_SKIP();
    numbered();
    const int com = comOf(5);
    ASSERT_GT(com, 0);
    for (bool alias : {false, true}) {
        SCOPED_TRACE(alias ? "second name" : "first name");
        ASSERT_TRUE(init(alias, portOf(5)));
        log_.clear();
        EXPECT_EQ(callAll(alias), kNone);
        EXPECT_TRUE(log_.contains("open: GetProcAddress error"));
        EXPECT_FALSE(log_.contains("unrecognized type"));
        EXPECT_FALSE(log_.contains("library not loaded"));
    }

    void* dispatcher = dlopen(QVCOMM_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(dispatcher, nullptr);
    auto sendCommand = reinterpret_cast<CuiSendCommandFn>(dlsym(dispatcher, "SendCommand"));
    ASSERT_NE(sendCommand, nullptr);
    const std::string port = "\\.\\COM" + std::to_string(com);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        char line[] = "get serial";
        char out[128] = {};
        EXPECT_GT(sendCommand(port.c_str(), 14, 0xFFFFFFFFu, 0, nullptr, line, out, sizeof out), 0);
        EXPECT_STREQ(out, "Serial number: 4200117\r\n");
    }
    dlclose(dispatcher);
    EXPECT_EQ(comOf(5), com) << "the armband keeps its COM number";
}

TEST_F(Bridge, WithoutALibraryDirectoryNothingLoads) {
    if (!noLibraryDirectory()) GTEST_SKIP();
    ASSERT_TRUE(init(false, "\\\\.\\COM1"));
    log_.clear();
    EXPECT_EQ(callAll(false), kNone);
    EXPECT_EQ(callAll(true), kNone);
    EXPECT_TRUE(log_.contains("GetPortType(\\\\.\\COM1) cannot load library"));
    EXPECT_TRUE(log_.contains("open: library not loaded\n"));
    EXPECT_STREQ(qvfake_calls(), "");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Jvm);
    return RUN_ALL_TESTS();
}
