// The console's network libraries without a network: sockets, TLS, friends and service discovery
// answer as an offline console does, so that the game takes its own offline paths. Nothing is
// ever opened, and no output parameter is written except the environment identifier.
#include <stdint.h>

#include "runtime/host.h"
#include "runtime/log.h"

// Results the offline libraries give.
enum : uint64_t {
    // Written out as a number because the game compares it with the console's errno values; a
    // host's errno.h may differ, as on Linux, where ENETDOWN is 100.
    SOCKET_ENETDOWN = 50, // the console's errno numbering
    GAI_FAIL = 4,
    SOCKET_FAIL = UINT64_MAX, // -1
    // A result packs the module in the low 9 bits and the description above them: 123 + (1 << 9) =
    // 0x7B + 0x200 = 0x27B. Any non-zero value is a failure.
    SSL_UNAVAILABLE = 0x27B,  // module 123, description 1
    // Same packing: 0x79 + 0x200, module 121, description 1.
    FRIENDS_UNAVAILABLE = 0x279,
    // Same packing: 0x8D + 0x200, module 141, description 1.
    NSD_UNAVAILABLE = 0x28D,
    // "lp1", zero-terminated and zero-padded to 8 bytes, little-endian.
    NSD_ENVIRONMENT = 0x31706C,
};

// Initialization succeeds although no socket can be had: the failure comes later, from the socket
// calls themselves, together with an errno that gives the reason.
static void ov_socket_initialize(Cpu *cpu)
{
    rt_log("socket: offline host: sockets fail with ENETDOWN");
    // x[0] carries the first argument in and the return value out, so each handler answers by
    // overwriting it.
    cpu->x[0] = 0;
}

// Success for set-up and tear-down calls that have nothing to do here. AddPlayHistory gets it too:
// its record is dropped, yet the game sees no error.
static void ov_ok(Cpu *cpu)
{
    cpu->x[0] = 0;
}

// For a call that returns a pointer. The value is the same 0 as in ov_ok, but here it means that
// no host entry was found.
static void ov_null(Cpu *cpu)
{
    cpu->x[0] = 0;
}

// A constant, not the state of the last call: it reads the same before any failure, and a value
// given to nnsocketSetLastErrno is not kept. It has to fit every call answered by ov_sock_fail.
static void ov_errno(Cpu *cpu)
{
    cpu->x[0] = SOCKET_ENETDOWN;
}

// The error code is itself the return value. The caller's result pointer stays as it was, so no
// address list exists and the FreeAddrInfo entries can be no-ops.
static void ov_gai_fail(Cpu *cpu)
{
    cpu->x[0] = GAI_FAIL;
}

static void ov_sock_fail(Cpu *cpu)
{
    // All 64 bits are set so that both return widths read -1: an int takes the low half,
    // 0xFFFFFFFF, and a 64-bit size the whole register. Poll and Select also return this at once,
    // without waiting out their timeout.
    cpu->x[0] = SOCKET_FAIL;
}

// Lengths, identifiers and buffers passed by pointer stay unwritten, so a caller has only this
// result to go by.
static void ov_ssl_fail(Cpu *cpu)
{
    cpu->x[0] = SSL_UNAVAILABLE;
}

// No operation is started on the AsyncContext that some of these calls receive.
static void ov_friends_fail(Cpu *cpu)
{
    cpu->x[0] = FRIENDS_UNAVAILABLE;
}

static void ov_nsd_fail(Cpu *cpu)
{
    cpu->x[0] = NSD_UNAVAILABLE;
}

// Gives its answer through the pointer in x[0] and leaves the register itself unchanged.
static void ov_nsd_environment(Cpu *cpu)
{
    // The guest address is used directly as a host pointer. The store below writes 8 bytes: 6C 70
    // 31, then five zeros.
    uint64_t *out = (uint64_t *)(uintptr_t)cpu->x[0];
    if (out)
        *out = NSD_ENVIRONMENT;
}

// For calls whose return value is not used; x[0] still holds the first argument afterwards.
static void ov_nop(Cpu *) {}

// Each entry ties a symbol to its handler. The C++ names are mangled and include the parameter
// types, so they must match to the letter, and overloads need an entry each, as the two forms of
// Poll show. The C entry points share the handlers of their C++ counterparts, so a game that mixes
// both interfaces gets consistent answers.
RT_OVERRIDE_TABLE(ov_network_records) = {
    // nn::socket
    {"_ZN2nn6socket10InitializeERKNS0_6ConfigE", ov_socket_initialize, 0},
    {"_ZN2nn6socket8FinalizeEv", ov_ok, 0},
    {"_ZN2nn6socket12GetLastErrnoEv", ov_errno, 0},
    {"_ZN2nn6socket11GetAddrInfoEPKcS2_PK8addrinfoPPS3_", ov_gai_fail, 0},
    {"_ZN2nn6socket12FreeAddrInfoEP8addrinfo", ov_nop, 0},
    {"_ZN2nn6socket6SocketEiii", ov_sock_fail, 0},
    {"_ZN2nn6socket5CloseEi", ov_sock_fail, 0},
    {"_ZN2nn6socket8ShutdownEii", ov_sock_fail, 0},
    {"_ZN2nn6socket4BindEiPK8sockaddrj", ov_sock_fail, 0},
    {"_ZN2nn6socket7ConnectEiPK8sockaddrj", ov_sock_fail, 0},
    {"_ZN2nn6socket6ListenEii", ov_sock_fail, 0},
    {"_ZN2nn6socket6AcceptEiP8sockaddrPj", ov_sock_fail, 0},
    {"_ZN2nn6socket11GetSockNameEiP8sockaddrPj", ov_sock_fail, 0},
    {"_ZN2nn6socket11GetPeerNameEiP8sockaddrPj", ov_sock_fail, 0},
    {"_ZN2nn6socket10SetSockOptEiiiPKvj", ov_sock_fail, 0},
    {"_ZN2nn6socket10GetSockOptEiiiPvPj", ov_sock_fail, 0},
    {"_ZN2nn6socket4SendEiPKvmi", ov_sock_fail, 0},
    {"_ZN2nn6socket6SendToEiPKvmiPK8sockaddrj", ov_sock_fail, 0},
    {"_ZN2nn6socket4RecvEiPvmi", ov_sock_fail, 0},
    {"_ZN2nn6socket8RecvFromEiPvmiP8sockaddrPj", ov_sock_fail, 0},
    {"_ZN2nn6socket4ReadEiPvm", ov_sock_fail, 0},
    {"_ZN2nn6socket5WriteEiPKvm", ov_sock_fail, 0},
    {"_ZN2nn6socket5FcntlEiNS0_12FcntlCommandEz", ov_sock_fail, 0},
    {"_ZN2nn6socket4PollEPNS0_6PollFdEmi", ov_sock_fail, 0},
    {"_ZN2nn6socket4PollEP6pollfdmi", ov_sock_fail, 0},
    {"_ZN2nn6socket6SelectEiPNS0_5FdSetES2_S2_PNS0_7TimeValE", ov_sock_fail, 0},
    {"_ZN2nn6socket7EventFdEmNS0_12EventFdFlagsE", ov_sock_fail, 0},
    {"_ZN2nn6socket11EventFdReadEiPm", ov_sock_fail, 0},
    {"_ZN2nn6socket12EventFdWriteEim", ov_sock_fail, 0},
    // nn::ssl
    {"_ZN2nn3ssl10InitializeEv", ov_ok, 0},
    {"_ZN2nn3ssl8FinalizeEv", ov_ok, 0},
    {"_ZN2nn3ssl7Context6CreateENS1_10SslVersionE", ov_ssl_fail, 0},
    {"_ZN2nn3ssl7Context15ImportClientPkiEPmPKcS4_jj", ov_ssl_fail, 0},
    {"_ZN2nn3ssl7Context15ImportServerPkiEPmPKcjNS0_17CertificateFormatE", ov_ssl_fail, 0},
    {"_ZN2nn3ssl7Context9ImportCrlEPmPKcj", ov_ssl_fail, 0},
    {"_ZN2nn3ssl14BuiltInManager28GetBuiltInCertificateBufSizeEPjPNS0_15CaCertificateIdEj",
     ov_ssl_fail, 0},
    {"_ZN2nn3ssl14BuiltInManager22GetBuiltInCertificatesEPPNS0_26BuiltInCertificateInfoBaseEPhjPN"
     "S0_15CaCertificateIdEj",
     ov_ssl_fail, 0},
    // nn::friends
    {"_ZN2nn7friends29GetPlayHistoryRegistrationKeyEPNS0_26PlayHistoryRegistrationKeyERKNS_"
     "7account3UidEb",
     ov_friends_fail, 0},
    {"_ZN2nn7friends25EnsureFriendListAvailableEPNS0_12AsyncContextERKNS_7account3UidE",
     ov_friends_fail, 0},
    {"_ZN2nn7friends14GetProfileListEPNS0_12AsyncContextEPNS0_7ProfileERKNS_7account3UidEPKNS5_"
     "23NetworkServiceAccountIdEi",
     ov_friends_fail, 0},
    {"_ZN2nn7friends14AddPlayHistoryERKNS0_26PlayHistoryRegistrationKeyERKNS0_15InAppScreenNameES"
     "6_",
     ov_ok, 0},
    // The socket library's C entry points.
    {"nnsocketGetLastErrno", ov_errno, 0},
    {"nnsocketSetLastErrno", ov_nop, 0},
    {"nnsocketFreeAddrInfo", ov_nop, 0},
    {"nnsocketGetAddrInfo", ov_gai_fail, 0},
    {"nnsocketGetHostByNameWithOptions", ov_null, 0},
    {"nnsocketSocket", ov_sock_fail, 0},
    {"nnsocketClose", ov_sock_fail, 0},
    {"nnsocketShutdown", ov_sock_fail, 0},
    {"nnsocketBind", ov_sock_fail, 0},
    {"nnsocketConnect", ov_sock_fail, 0},
    {"nnsocketListen", ov_sock_fail, 0},
    {"nnsocketAccept", ov_sock_fail, 0},
    {"nnsocketGetSockName", ov_sock_fail, 0},
    {"nnsocketGetPeerName", ov_sock_fail, 0},
    {"nnsocketSetSockOpt", ov_sock_fail, 0},
    {"nnsocketGetSockOpt", ov_sock_fail, 0},
    {"nnsocketSend", ov_sock_fail, 0},
    {"nnsocketRecv", ov_sock_fail, 0},
    {"nnsocketSendMsg", ov_sock_fail, 0},
    {"nnsocketRecvMsg", ov_sock_fail, 0},
    {"nnsocketFcntl", ov_sock_fail, 0},
    {"nnsocketPoll", ov_sock_fail, 0},
    {"nnsocketSysctl", ov_sock_fail, 0},
    {"nnsocketResolverSetOption", ov_sock_fail, 0},
    {"nnsocketResolverGetOption", ov_sock_fail, 0},
    // The TLS library's C entry points.
    {"nnsslInitialize", ov_ok, 0},
    {"nnsslFinalize", ov_ok, 0},
    {"nnsslContextDestroy", ov_ok, 0},
    {"nnsslConnectionDestroy", ov_ok, 0},
    {"nnsslContextGetContextId", ov_ssl_fail, 0},
    {"nnsslConnectionCreate", ov_ssl_fail, 0},
    {"nnsslConnectionSetOption", ov_ssl_fail, 0},
    {"nnsslConnectionSetSocketDescriptor", ov_ssl_fail, 0},
    {"nnsslConnectionSetHostName", ov_ssl_fail, 0},
    {"nnsslConnectionSetVerifyOption", ov_ssl_fail, 0},
    {"nnsslConnectionSetSessionCacheMode", ov_ssl_fail, 0},
    {"nnsslConnectionSetIoMode", ov_ssl_fail, 0},
    {"nnsslConnectionSetNextAlpnProto", ov_ssl_fail, 0},
    {"nnsslConnectionGetNextAlpnProto", ov_ssl_fail, 0},
    {"nnsslConnectionDoHandshakeWithCertBuffer", ov_ssl_fail, 0},
    {"nnsslConnectionGetVerifyCertError", ov_ssl_fail, 0},
    {"nnsslConnectionGetConnectionId", ov_ssl_fail, 0},
    {"nnsslConnectionRead", ov_ssl_fail, 0},
    {"nnsslConnectionWrite", ov_ssl_fail, 0},
    {"nnsslConnectionPeek", ov_ssl_fail, 0},
    {"nnsslConnectionPending", ov_ssl_fail, 0},
    // nn::nsd
    {"_ZN2nn3nsd24GetEnvironmentIdentifierEPNS0_21EnvironmentIdentifierE", ov_nsd_environment, 0},
    {"_ZN2nn3nsd9ResolveExEPNS0_4FqdnERKS1_", ov_nsd_fail, 0},
};
