// veltrosa-doctor across real processes: a service, hosts (the demo), slots
// held by another attachment to the pool, and runtime directories that are
// missing or too open.
#include "child_process.h"
#include "module_pool.h"
#include "pool_neighbours.h"
#include "scoped_runtime_dir.h"
#include "tool_paths.h"

#include "IPCMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sys/stat.h>
#  include <unistd.h>
#endif

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using ToolsTest::ToolPath;

namespace {

// Runs the veltrosa-doctor tool as a child process and compares its output and exit status with a
// situation set up for real: a running service, registered hosts, pool slots held from this
// process, or a spoiled runtime directory. The fixture hands the children a runtime directory
// through the environment, so that directory has to exist before they start. The service, hosts
// and holds must still be alive while the doctor runs, because it reports what it finds at that
// moment. The time here bounds a single read or wait, not a whole test.
constexpr auto kWait = 20s;

struct Printed {
    std::string text;
    // Empty if the doctor had not ended in time, so a comparison with an expected number then
    // fails just as a wrong status does.
    std::optional<int> status;
};

// Takes the arguments by value so that the program's path can be put in front of them. Reading
// goes on until ReadLine gives nothing, at the end of the output or after kWait without a line,
// and the exit status is collected after that.
Printed RunDoctor(std::vector<std::string> args = {})
{
    args.insert(args.begin(), ToolPath("veltrosa-doctor"));
    ChildProcess doctor(args, ChildProcess::Input::NullDevice);
    Printed printed;
    while (std::optional<std::string> line = doctor.ReadLine(kWait)) {
        // ReadLine returns a line without its end, so the end is put back: one test looks for
        // "Problems:" and the first bullet below it as a single piece of text.
        printed.text += *line + "\n";
    }
    printed.status = doctor.Wait(kWait);
    return printed;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

#if defined(_WIN32)
// The file name is fixed here and has to match the name the test executable is built under. The
// pool tests pass this path to --library.
std::string SelfPath()
{
    return TestSupport::ExecutableDir() + "\\tools_test.exe";
}
#endif

class Doctor : public ::testing::Test {
protected:
    // Returns void because gtest's ASSERT macros need that. The answers to start and ping are read
    // here, so the next line a test reads from the service comes from what the test itself did.
    void LaunchService(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), ToolPath("brevane-service"));
        service_ = std::make_unique<ChildProcess>(args);
        ASSERT_EQ(service_->ReadLine(kWait), R"({"event":"ready"})");
        // The round trip shows that the service already handles commands, which its ready line
        // alone would not.
        ASSERT_TRUE(service_->Write("ping\n"));
        ASSERT_EQ(service_->ReadLine(kWait), R"({"event":"done","command":"ping"})");
    }

    // A demo host, registered once this returns.
    std::unique_ptr<ChildProcess> StartHost(const std::string& name)
    {
        auto host = std::make_unique<ChildProcess>(std::vector<std::string>{ToolPath("veltrosa-demo"), name});
        // Waiting for the registration line fixes the order of slots: a host started after this
        // returns comes second, so the first gets slot 0 and the next slot 1.
        while (std::optional<std::string> line = host->ReadLine(kWait)) {
            if (Contains(*line, "ConnectToBrevaneServer end.")) {
                return host;
            }
        }
        // ADD_FAILURE does not leave the function, which ASSERT would need a void return for. The
        // host is still returned, so callers can use the pointer without a null check.
        ADD_FAILURE() << "the host did not register";
        return host;
    }

    // Declared before service_, so it is built before the service starts and destroyed after the
    // service object is gone.
    TestSupport::ScopedRuntimeDir runtimeDir_;
    std::unique_ptr<ChildProcess> service_;
};

TEST_F(Doctor, ServiceAndHostsAreShownWithTheirModuleIdsAndProcesses)
{
    LaunchService();
    std::unique_ptr<ChildProcess> first = StartHost("first host");
    std::unique_ptr<ChildProcess> second = StartHost("second");

    Printed printed = RunDoctor({"--json"});
    EXPECT_EQ(printed.status, 0) << printed.text;
    const std::string& json = printed.text;
    EXPECT_TRUE(Contains(json, R"("ok":true)")) << json;
    EXPECT_TRUE(Contains(json, R"("service":{"moduleId":"0x860000","decimal":8781824,)")) << json;
    EXPECT_TRUE(Contains(json, R"("state":"listening","pid":)" + std::to_string(service_->Pid()))) << json;
    EXPECT_TRUE(Contains(json, R"("handshake":{"answered":true,"answer":"01","result":"BREVANE_OK")")) << json;
    // Slots 0 and 1 give 1 + 2 = 3. The held mask is the same because both hosts are still
    // running.
    EXPECT_TRUE(Contains(json, R"("word":"0x3","wordDecimal":3,"held":"0x3")")) << json;
    // Module IDs start at 0x960000 and go up by 0x10000 per slot, so slot 1 is 0x970000, in
    // decimal 9830400 + 65536 = 9895936.
    for (const auto& [slot, host] : {std::pair<int, ChildProcess*>{0, first.get()}, {1, second.get()}}) {
        const std::string hexId = slot == 0 ? "0x960000" : "0x970000";
        const std::string decimal = slot == 0 ? "9830400" : "9895936";
        const std::string pid = std::to_string(host->Pid());
        // Matched as one unbroken string, so the order of the keys and the absence of spaces
        // between them are part of what is checked.
        EXPECT_TRUE(Contains(json, R"({"slot":)" + std::to_string(slot) + R"(,"moduleId":")" + hexId +
                                       R"(","decimal":)" + decimal + R"(,"bitSet":true,"held":true,"holderPid":)" +
                                       pid))
            << json;
        EXPECT_TRUE(Contains(json, R"("state":"listening","pid":)" + pid)) << json;
    }

    // The same processes again in the plain text form; the hosts live until the end of the test.
    printed = RunDoctor();
    EXPECT_EQ(printed.status, 0) << printed.text;
    EXPECT_TRUE(Contains(printed.text, "slot 0, 0x960000 = 9830400: held by process " + std::to_string(first->Pid())))
        << printed.text;
    EXPECT_TRUE(Contains(printed.text, "Service, module 0x860000 = 8781824: listening")) << printed.text;
    EXPECT_TRUE(Contains(printed.text, "Brevane_Register would return BREVANE_OK")) << printed.text;
    EXPECT_TRUE(Contains(printed.text, "No problem found.")) << printed.text;
}

// The doctor's request is a connect request as the SDK sends it, and it says
// goodbye as the SDK does, so the service does not keep it registered.
TEST_F(Doctor, ItsConnectRequestIsTheSdksAndItDisconnectsAfterwards)
{
    LaunchService();
    const Printed printed = RunDoctor({"--json"});
    EXPECT_EQ(printed.status, 0) << printed.text;
    // LaunchService has read the service's earlier lines, so this one is the event of the doctor's
    // connect request.
    const std::optional<std::string> connect = service_->ReadLine(kWait);
    ASSERT_TRUE(connect);
    EXPECT_TRUE(Contains(*connect, R"("name":"MSG_BREVANE_CONNECT_SERVER_MSG")")) << *connect;
    // 8781825 is 0x860001, the service's module ID 8781824 plus 1.
    EXPECT_TRUE(Contains(*connect, R"("syncMsgId":8781825)")) << *connect;
    EXPECT_TRUE(Contains(*connect, R"("text":"veltrosa-doctor )")) << *connect;
    // In a raw string the backslash and n are two characters, the JSON escape of a line end. The
    // closing quote and brace show that the text ends right after the version.
    EXPECT_TRUE(Contains(*connect, R"( 1.0.0.6\n"})")) << *connect;
    const std::optional<std::string> disconnect = service_->ReadLine(kWait);
    ASSERT_TRUE(disconnect);
    EXPECT_TRUE(Contains(*disconnect, R"("name":"MSG_BREVANE_DISCONNECT_SERVER_MSG")")) << *disconnect;
    ASSERT_TRUE(service_->Write("list\n"));
    // The first line after the command is already the closing one, so no registered module was
    // listed before it.
    EXPECT_EQ(service_->ReadLine(kWait), R"({"event":"done","command":"list"})");
}

struct ServiceCase {
    const char* name;
    std::vector<std::string> commands;  // given to the service first
    // When false, no service is launched and the commands are not used.
    bool start;
    const char* problem;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ServiceCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const ServiceCase& c, std::ostream* out)
{
    *out << c.name;
}

// Doctor already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DoctorService : public Doctor, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(DoctorService, AServiceThatDoesNotAcceptIsAProblem)
{
    const ServiceCase& c = GetParam();
    if (c.start) {
        LaunchService();
        for (const std::string& command : c.commands) {
            ASSERT_TRUE(service_->Write(command + "\n"));
            // Waiting for the answer makes sure that the setting is in force before the doctor
            // connects. A timeout turns into an empty string and fails here.
            ASSERT_TRUE(Contains(service_->ReadLine(kWait).value_or(""), R"("event":"done")"));
        }
    }
    const Printed printed = RunDoctor();
    EXPECT_EQ(printed.status, 1) << printed.text;
    EXPECT_TRUE(Contains(printed.text, "Problems:\n  - ")) << printed.text;
    EXPECT_TRUE(Contains(printed.text, c.problem)) << printed.text;
}

// The handshake test above shows 01 as the accepting answer. "reply 0101" begins with that byte
// but is one too long, and must count as refused. The names become part of the test names, where
// gtest allows no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorService,
    ::testing::Values(ServiceCase{"NoService", {}, false, "no service listens as module 0x860000 at "},
                      ServiceCase{"Refusing", {"answer 0"}, true, "Brevane_Register returns BREVANE_ERR_REFUSED"},
                      ServiceCase{"TwoBytes", {"reply 0101"}, true, "Brevane_Register returns BREVANE_ERR_REFUSED"},
                      ServiceCase{"Silent", {"answer none"}, true, "did not answer a connect request within 1000 ms"}),
    [](const ::testing::TestParamInfo<ServiceCase>& param) { return std::string(param.param.name); });

// Slots held by a process without an endpoint, and bits left set by processes
// that ended, as the pool itself records them.
TEST_F(Doctor, HeldSlotsAndStaleBitsComeFromThePool)
{
    PoolTest::PoolNeighbours neighbours;
    neighbours.Hold(BrevaneSDK::SlotBit(3) | BrevaneSDK::SlotBit(40));
    // Bits 3, 5 and 40 are set but slot 5 is not held, which makes it the stale one. The word is 8
    // + 32 + 2^40 = 0x10000000028, and the held mask lacks the 32: 0x10000000008.
    neighbours.Write(BrevaneSDK::SlotBit(3) | BrevaneSDK::SlotBit(5) | BrevaneSDK::SlotBit(40));
#if defined(_WIN32)
    const Printed printed = RunDoctor({"--json", "--no-handshake", "--library", SelfPath()});
    const std::string holder = R"("holderPid":null)";  // Windows does not say who holds a mutex
#else
    const Printed printed = RunDoctor({"--json", "--no-handshake"});
    // The holds were taken inside this test process, so its own process ID is the expected holder.
    const std::string holder = R"("holderPid":)" + std::to_string(::getpid());
#endif
    const std::string& json = printed.text;
    EXPECT_TRUE(Contains(json, R"("word":"0x10000000028","wordDecimal":1099511627816,"held":"0x10000000008")")) << json;
    EXPECT_TRUE(
        Contains(json, R"({"slot":3,"moduleId":"0x990000","decimal":10027008,"bitSet":true,"held":true,)" + holder))
        << json;
    EXPECT_TRUE(Contains(json, R"({"slot":5,"moduleId":"0x9b0000","decimal":10158080,"bitSet":true,"held":false,)"))
        << json;
    // Slot 40 lies above bit 31, so a mask cut to 32 bits would lose it. Its ID is 0x960000 + 40 *
    // 0x10000 = 0xbe0000.
    EXPECT_TRUE(Contains(json, R"({"slot":40,"moduleId":"0xbe0000","decimal":12451840,"bitSet":true,"held":true,)"))
        << json;
    // Slot 4 has neither a bit nor a holder, and such a slot is left out of the list.
    EXPECT_FALSE(Contains(json, R"({"slot":4,)")) << json;
}

TEST_F(Doctor, AllSlotsHeldIsAProblem)
{
    PoolTest::PoolNeighbours neighbours;
    // The complement of zero has all 64 bits set, one for each slot, so nothing is left for a new
    // module.
    neighbours.Store(~std::uint64_t{0});
#if defined(_WIN32)
    const Printed printed = RunDoctor({"--no-handshake", "--library", SelfPath()});
#else
    const Printed printed = RunDoctor({"--no-handshake"});
#endif
    EXPECT_EQ(printed.status, 1);
    EXPECT_TRUE(Contains(printed.text, "all 64 module slots are held: Brevane_Init returns BREVANE_ERR_NO_MODULE"))
        << printed.text;
}

TEST_F(Doctor, EndpointsOutsideThePoolAreListed)
{
    // One step of 0x10000 below slot 0 and not the service's ID, so it belongs to neither. The
    // object has to outlive the doctor's run to be seen as listening.
    IPCMessageClient other(0x950000, false, false);
    const Printed printed = RunDoctor({"--no-handshake"});
    EXPECT_TRUE(Contains(printed.text, "Other endpoints:\n  0x950000 = 9764864: listening")) << printed.text;
}

#if !defined(_WIN32)
struct DirectoryCase {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything. The directory exists
    // with mode 0700 when this is called.
    void (*spoil)(const std::string& base);  // base is XDG_RUNTIME_DIR
    const char* problem;
};

void PrintTo(const DirectoryCase& c, std::ostream* out)
{
    *out << c.name;
}

class DoctorDirectory : public Doctor, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DoctorDirectory, AnUnusableRuntimeDirectoryIsNamedWithItsCause)
{
    const std::string base = runtimeDir_.Path() + "/base";
    ::mkdir(base.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    GetParam().spoil(base);
    // Both forms run on the same spoiled directory, so the first run must leave it as it was for
    // the second to name the same cause.
    for (bool json : {false, true}) {
        const Printed printed = json ? RunDoctor({"--json"}) : RunDoctor();
        EXPECT_EQ(printed.status, 1) << printed.text;
        EXPECT_TRUE(Contains(printed.text, base + "/veltrosa")) << printed.text;
        EXPECT_TRUE(Contains(printed.text, GetParam().problem)) << printed.text;
        if (json) {
            EXPECT_TRUE(Contains(printed.text, R"("usable":false)")) << printed.text;
        } else {
            EXPECT_TRUE(Contains(printed.text, "Brevane_Init returns BREVANE_ERR_NO_MODULE")) << printed.text;
        }
    }
}

// Missing removes the parent, so the veltrosa directory inside it cannot be created. TooOpen
// relies on a umask that leaves 0755 intact, such as 022, since mkdir takes the umask's bits away
// from the mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorDirectory,
    ::testing::Values(DirectoryCase{"Missing", [](const std::string& base) { ::rmdir(base.c_str()); },
                                    "cannot be created: No such file or directory"},
                      DirectoryCase{"TooOpen",
                                    [](const std::string& base) { ::mkdir((base + "/veltrosa").c_str(), 0755); },
                                    "is open to group or others (mode 0755, it must be 0700)"},
                      DirectoryCase{"PlainFile",
                                    [](const std::string& base) {
                                        std::fclose(std::fopen((base + "/veltrosa").c_str(), "w"));
                                    },
                                    "is not a directory"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& param) { return std::string(param.param.name); });

TEST_F(Doctor, ARelativeRuntimeDirectoryIsPointedOut)
{
    ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    // The XDG rules ask for an absolute path, so a relative value is ignored and the doctor has to
    // say so.
    const Printed printed = RunDoctor({"--no-handshake"});
    EXPECT_TRUE(Contains(printed.text, "XDG_RUNTIME_DIR is set, but the library does not use it")) << printed.text;
}
#endif

TEST(DoctorOptions, HelpVersionAndBadOptions)
{
    Printed printed = RunDoctor({"--version"});
    EXPECT_EQ(printed.text, "veltrosa-doctor 1.0.0.6\n");
    EXPECT_EQ(printed.status, 0);
    printed = RunDoctor({"--help"});
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(printed.text.rfind("usage: veltrosa-doctor", 0), 0u) << printed.text;
    EXPECT_EQ(printed.status, 0);
    printed = RunDoctor({"--bogus"});
    // Status 2 keeps a wrong command line apart from status 1, which means that problems were
    // found.
    EXPECT_EQ(printed.status, 2);
}

}  // namespace
