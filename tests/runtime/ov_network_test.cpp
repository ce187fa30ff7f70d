// The offline network overrides, called through the host-function window: each kind of answer
// the game's socket, TLS, friends and service-discovery calls get, the environment identifier,
// and the calls that leave x0 as the caller set it.
//
// The window seals the host-function registry, so every case runs in a child.
#include <string.h>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/child_checks.h"
#include "tests/support/override_window.h"

// The names of this file, apart from those of the other test files of its batch.
namespace ov_network_test
{

// Drives the offline answers for the socket, TLS, friends and service-discovery calls by guest
// symbol name and compares the whole x0 that comes back. The symbol constants feed both the
// window, which is built from the full list, and the individual calls. Each case builds its window
// inside a child process, checks there, and hands the verdict to the parent through
// exit_with_test_result and the child's result. Pointer results are written straight to host
// memory, since the address a test passes is a plain host address.
static const char SOCKET_INITIALIZE[] = "_ZN2nn6socket10InitializeERKNS0_6ConfigE";
static const char SOCKET[] = "_ZN2nn6socket6SocketEiii";
static const char GET_LAST_ERRNO[] = "_ZN2nn6socket12GetLastErrnoEv";
static const char FREE_ADDR_INFO[] = "_ZN2nn6socket12FreeAddrInfoEP8addrinfo";
static const char FCNTL[] = "_ZN2nn6socket5FcntlEiNS0_12FcntlCommandEz";
static const char POLL_FD[] = "_ZN2nn6socket4PollEPNS0_6PollFdEmi";
static const char POLL_POSIX[] = "_ZN2nn6socket4PollEP6pollfdmi";
static const char GET_ADDR_INFO[] = "_ZN2nn6socket11GetAddrInfoEPKcS2_PK8addrinfoPPS3_";
static const char SSL_INITIALIZE[] = "_ZN2nn3ssl10InitializeEv";
static const char SSL_CONTEXT_CREATE[] = "_ZN2nn3ssl7Context6CreateENS1_10SslVersionE";
static const char FRIENDS_PROFILES[] =
    "_ZN2nn7friends14GetProfileListEPNS0_12AsyncContextEPNS0_7ProfileERKNS_7account3UidEPKNS5_"
    "23NetworkServiceAccountIdEi";
static const char ADD_PLAY_HISTORY[] =
    "_ZN2nn7friends14AddPlayHistoryERKNS0_26PlayHistoryRegistrationKeyERKNS0_15InAppScreenNameES6_";
static const char C_GET_LAST_ERRNO[] = "nnsocketGetLastErrno";
static const char C_SET_LAST_ERRNO[] = "nnsocketSetLastErrno";
static const char C_GET_ADDR_INFO[] = "nnsocketGetAddrInfo";
static const char C_HOST_BY_NAME[] = "nnsocketGetHostByNameWithOptions";
static const char C_RECV_MSG[] = "nnsocketRecvMsg";
static const char C_SSL_FINALIZE[] = "nnsslFinalize";
static const char C_SSL_READ[] = "nnsslConnectionRead";
static const char NSD_ENVIRONMENT[] =
    "_ZN2nn3nsd24GetEnvironmentIdentifierEPNS0_21EnvironmentIdentifierE";
static const char NSD_RESOLVE[] = "_ZN2nn3nsd9ResolveExEPNS0_4FqdnERKS1_";

// A pattern that equals none of the results expected below, so a call that leaves x0 alone cannot
// pass for one that answered.
static const uint64_t UNTOUCHED = 0x5555555555555555;

static OverrideWindow network_window(void)
{
    return OverrideWindow{
        SOCKET_INITIALIZE, SOCKET,           GET_LAST_ERRNO,   FREE_ADDR_INFO,   FCNTL,
        POLL_FD,           POLL_POSIX,       GET_ADDR_INFO,    SSL_INITIALIZE,   SSL_CONTEXT_CREATE,
        FRIENDS_PROFILES,  ADD_PLAY_HISTORY, C_GET_LAST_ERRNO, C_SET_LAST_ERRNO, C_GET_ADDR_INFO,
        C_HOST_BY_NAME,    C_RECV_MSG,       C_SSL_FINALIZE,   C_SSL_READ,       NSD_ENVIRONMENT,
        NSD_RESOLVE};
}

TEST(OvNetwork, EveryKindOfRequestFailsAsAnOfflineConsole)
{
    // Results are compared as full 64-bit values: a failing call must give -1 extended to all of
    // x0, and 0xFFFFFFFF would not match UINT64_MAX. The last errno is 50, the BSD number of
    // ENETDOWN; Linux numbers it 100, so the host's macro would not fit here.
    const struct {
        const char *symbol;
        uint64_t result;
    } cases[] = {
        {SOCKET_INITIALIZE, 0},    {SOCKET, UINT64_MAX},     {FCNTL, UINT64_MAX},
        {POLL_FD, UINT64_MAX},     {POLL_POSIX, UINT64_MAX}, {GET_LAST_ERRNO, 50},
        {GET_ADDR_INFO, 4},        {SSL_INITIALIZE, 0},      {SSL_CONTEXT_CREATE, 0x27B},
        {FRIENDS_PROFILES, 0x279}, {ADD_PLAY_HISTORY, 0},    {C_GET_LAST_ERRNO, 50},
        {C_GET_ADDR_INFO, 4},      {C_HOST_BY_NAME, 0},      {C_RECV_MSG, UINT64_MAX},
        {C_SSL_FINALIZE, 0},       {C_SSL_READ, 0x27B},      {NSD_RESOLVE, 0x28D},
    };
    ChildResult r = run_in_child([&] {
        OverrideWindow w = network_window();
        for (const auto &c : cases) {
            // A fresh register set for each case keeps the answer of one call from showing up in
            // the next. The pattern is also no usable address, so these answers have to come
            // without following a pointer argument.
            Cpu cpu = {};
            cpu.x[0] = UNTOUCHED;
            EXPECT_EQ(w.call(&cpu, c.symbol, {UNTOUCHED, UNTOUCHED, UNTOUCHED}), c.result)
                << c.symbol;
        }
        // EXPECT failures are recorded in the child's own memory, so they must be turned into its
        // exit status before it ends.
        exit_with_test_result();
    });
    expect_child_passed(r);
    // The log line is read from the child's captured stderr, which is why this case keeps the
    // ChildResult.
    EXPECT_NE(r.err.find("[host] socket: offline host: sockets fail with ENETDOWN\n"),
              std::string::npos);
}

TEST(OvNetwork, SocketThenLastErrnoGivesNetworkDown)
{
    expect_child_passed(run_in_child([] {
        OverrideWindow w = network_window();
        // Both calls share one child, with Socket as the only failure before the errno is read.
        EXPECT_EQ(w.call(SOCKET, {2, 1, 0}), UINT64_MAX);
        EXPECT_EQ(w.call(GET_LAST_ERRNO), 50u);
        exit_with_test_result();
    }));
}

TEST(OvNetwork, EnvironmentIdentifierIsWrittenOnlyWhenThereIsABuffer)
{
    expect_child_passed(run_in_child([] {
        OverrideWindow w = network_window();
        EXPECT_EQ(w.call(NSD_ENVIRONMENT, {0}), 0u) << "x0 stays the NULL the caller passed";
        unsigned char id[16];
        // The fill makes untouched bytes visible: exactly 8 bytes may change, "lp1" and five
        // zeros, and bytes 8 to 15 must still be 0xAA.
        memset(id, 0xAA, sizeof id);
        uint64_t addr = (uint64_t)(uintptr_t)id;
        EXPECT_EQ(w.call(NSD_ENVIRONMENT, {addr}), addr);
        EXPECT_EQ(memcmp(id, "lp1\0\0\0\0\0", 8), 0);
        for (size_t i = 8; i < sizeof id; i++)
            EXPECT_EQ(id[i], 0xAA) << "byte " << i;
        exit_with_test_result();
    }));
}

TEST(OvNetwork, CallsWithoutAnAnswerLeaveX0)
{
    expect_child_passed(run_in_child([] {
        OverrideWindow w = network_window();
        // With no result to give, the call must hand back its own first argument, because x0
        // carries both.
        EXPECT_EQ(w.call(FREE_ADDR_INFO, {UNTOUCHED}), UNTOUCHED);
        EXPECT_EQ(w.call(C_SET_LAST_ERRNO, {UNTOUCHED}), UNTOUCHED);
        exit_with_test_result();
    }));
}

} // namespace ov_network_test
