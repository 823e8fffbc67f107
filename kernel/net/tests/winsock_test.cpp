// Winsock over loopback: binding by ordinal, the SOCKET table, the guest structures, names, select,
// every WSA error code, and TCP and UDP between guest threads and with plain host sockets, with
// the run lock given up while a call blocks and the end of the run waking blocked calls.
#include "kernel/net/winsock.h"

#include "kernel/threads/tests/guest_threads.h"
#include "runtime/errors.h"
#include "runtime/images/ordinal_name.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelOptions;
using thread_test::api;
using thread_test::guest_call;
using thread_test::ThreadMachine;

// Held as the guest's memory has it, 7F 00 00 01 read as a little-endian word. So it goes straight
// into store32 and into a host sin_addr; passing it through htonl would turn it round.
constexpr uint32_t loopback = 0x0100007F; // 127.0.0.1 as its bytes lie in memory
// The guest's own type numbers, which Winsock::socket compares before it picks the host's
// SOCK_STREAM or SOCK_DGRAM. Host sockets of the tests take the host constants instead.
constexpr uint32_t stream = 1, datagram = 2;

// Finds the function's row and gives its number as an import name such as "#11". The two DLLs
// number some functions differently, so the caller says which is meant; w and ws both go by
// wsock32. A name with no row throws, so a misspelt test stops there instead of calling another
// function.
std::string ordinal(const std::string& function, bool ws2_32 = false) {
    for (const WinsockOrdinals& row : winsock_ordinals)
        if (row.name == function) return ordinal_name(ws2_32 ? row.ws2_32 : row.wsock32);
    throw std::logic_error("no socket function " + function);
}

// A socket function called from guest code on a thread's CPU.
uint32_t ws(X86* cpu, const char* function, std::initializer_list<uint32_t> arguments) {
    return guest_call(cpu, winsock_wsock32, ordinal(function), arguments);
}

// A host socket of the test itself, outside the guest.
struct HostSocket {
    // The object owns its descriptor and closes it at the end of the scope. The field is open to
    // the tests, so one can put an accepted connection in its place; whoever does so must close
    // the old descriptor first. A failed socket or accept leaves -1, which the destructor passes
    // over.
    explicit HostSocket(int type) : descriptor(::socket(AF_INET, type, 0)) {}
    ~HostSocket() {
        if (descriptor >= 0) ::close(descriptor);
    }
    // Binds to port 0, so the system picks a free port, and reads the choice back with
    // getsockname. The port is returned in host order because address() applies htons itself.
    uint16_t bind_any() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = loopback;
        EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    int descriptor;
};

// The fixture for most of the tests: a guest machine with the socket functions registered in it.
// Helpers build guest structures in scratch memory and call by ordinal, so a test passes through
// the same argument reading and memory checks as a game would.
class Sockets : public ::testing::Test {
  protected:
    Sockets() : winsock(machine.control, machine.loader, machine.startup.blocking_calls) { winsock.bind(); }
    // The threads stop before the sockets' emulation goes.
    ~Sockets() override { machine.startup.shutdown_threads(); }

    // Calls from the test's own thread. A call that would wait for something the test does later
    // belongs in a thread made with machine.create, which uses ws; here it would hold up the test
    // itself.
    uint32_t w(const char* function, const std::vector<uint32_t>& arguments) {
        return machine.call(winsock_wsock32, ordinal(function), arguments);
    }
    // The code left by the latest failure. The successful paths of the socket calls do not clear
    // it, so it says something about a call only once that call's result has shown a failure.
    uint32_t error() { return w("WSAGetLastError", {}); }
    // A guest sockaddr_in for the address (in memory order) and port.
    uint32_t address(uint16_t port, uint32_t ip = loopback) {
        // The layout guest_address reads: family in bytes 0 and 1, port in 2 and 3, address in 4
        // to 7. Port 9 lies in memory as 00 09. The last eight bytes are not filled in, as the
        // emulation does not look at them.
        uint32_t at = machine.scratch(16);
        uint16_t family = 2, network_port = htons(port);
        machine.memory.write(at, &family, 2);
        machine.memory.write(at + 2, &network_port, 2);
        machine.memory.store32(at + 4, ip);
        return at;
    }
    // Asks through the guest's getsockname, so the port is found as a game would find it. The
    // length word needs no value beforehand: the emulation writes 16 there without reading it. The
    // result is in host order, ready for address().
    uint16_t port_of(uint32_t socket) {
        uint32_t at = machine.scratch(16), length = machine.scratch(4);
        EXPECT_EQ(w("getsockname", {socket, at, length}), 0u);
        uint16_t network_port;
        machine.memory.read(at + 2, &network_port, 2);
        return ntohs(network_port);
    }
    // A socket bound to loopback on a port of the system's choice.
    uint32_t bound(uint32_t type) {
        uint32_t socket = w("socket", {2, type, 0});
        EXPECT_EQ(w("bind", {socket, address(0), 16}), 0u);
        return socket;
    }
    uint32_t listening() {
        uint32_t socket = bound(stream);
        // The host completes connections into this queue before anyone accepts them. That is what
        // lets a test on one thread make a blocking connect first and call accept afterwards, or
        // not at all.
        EXPECT_EQ(w("listen", {socket, 4}), 0u);
        return socket;
    }
    // A count followed by 4-byte socket numbers, so three sockets take 16 bytes. The count is
    // given apart from the list so that a test can make the two disagree. An empty list still gets
    // room for one entry.
    uint32_t fd_set(const std::vector<uint32_t>& sockets, uint32_t count) {
        uint32_t at = machine.scratch(4 + 4 * std::max<uint32_t>(uint32_t(sockets.size()), 1));
        machine.memory.store32(at, count);
        for (size_t i = 0; i < sockets.size(); ++i)
            machine.memory.store32(at + 4 + 4 * uint32_t(i), sockets[i]);
        return at;
    }
    // Seconds, then microseconds, as signed 32-bit values: -1 is stored as 0xFFFFFFFF. For a
    // select without a time limit, pass 0 in place of this pointer; a timeval of 0 and 0 means not
    // to wait.
    uint32_t timeval(int32_t seconds, int32_t micros) {
        uint32_t at = machine.scratch(8);
        machine.memory.store32(at, uint32_t(seconds));
        machine.memory.store32(at + 4, uint32_t(micros));
        return at;
    }
    // Waits without limit, and 0 means the thread has ended. A thread that stays blocked therefore
    // hangs the test here, so whatever it waits for must have been sent or closed before.
    uint32_t wait(uint32_t thread) { return machine.kernel32("WaitForSingleObject", {thread, 0xFFFFFFFF}); }

    // Must stay declared above winsock, whose constructor takes parts of the machine. Members are
    // destroyed in the reverse order, so winsock goes first while the machine still stands; that
    // is why the destructor stops the threads beforehand.
    ThreadMachine machine;
    Winsock winsock;
};

TEST_F(Sockets, EveryFunctionIsBoundUnderEachDllByItsOwnOrdinal) {
    for (const WinsockOrdinals& row : winsock_ordinals) {
        // The registered name holds both the DLL and the number, so an import that led to the
        // other DLL's entry would fail the comparison even where the two numbers are equal.
        for (auto [dll, number] :
             {std::pair{winsock_ws2_32, row.ws2_32}, std::pair{winsock_wsock32, row.wsock32}}) {
            std::string name = ordinal_name(number);
            const std::string* registered = machine.control.host_name(machine.loader.resolve(dll, name));
            // An assertion that ends the test, as the next line reads through the pointer.
            ASSERT_NE(registered, nullptr) << dll << name;
            EXPECT_EQ(*registered, std::string(dll) + "!" + name);
        }
    }
    // inet_addr is ws2_32's 11 and wsock32's 10, inet_ntoa 12 and 11, ioctlsocket 10 and 12.
    uint32_t text = machine.put_string("127.1");
    EXPECT_EQ(machine.call(winsock_ws2_32, "#11", {text}), loopback);
    EXPECT_EQ(machine.call(winsock_wsock32, "#10", {text}), loopback);
    // Both DLLs' numbers for inet_ntoa must give the same buffer address, though the addresses to
    // be written differ. A number bound to another function would not return it.
    uint32_t buffer = machine.call(winsock_ws2_32, "#12", {loopback});
    EXPECT_EQ(machine.call(winsock_wsock32, "#11", {0x0100000A}), buffer);
    uint32_t socket = w("socket", {2, stream, 0});
    // An unknown command reaches the default branch of ioctlsocket, which fails before the
    // argument pointer is read, so 0 does no harm there.
    EXPECT_EQ(machine.call(winsock_ws2_32, "#10", {socket, 0x12345678, 0}), socket_error);
    EXPECT_EQ(machine.call(winsock_wsock32, "#12", {socket, 0x12345678, 0}), socket_error);
}

TEST(SocketBinding, AnOrdinalTheGameDoesNotImportIsNotBound) {
    KernelOptions options;
    // Takes ordinal 23 out of the WS2_32.dll imports and leaves those of the other DLL alone. The
    // function must then be missing under the first and still resolve under the second, so each
    // DLL's imports are looked at separately.
    options.executable = [](fixtures::PeImageSpec& spec) {
        for (fixtures::PeImportDll& dll : spec.imports)
            if (dll.dll == "WS2_32.dll")
                std::erase_if(dll.entries, [](const auto& entry) { return entry.ordinal == 23; });
    };
    ThreadMachine machine(options);
    Winsock winsock(machine.control, machine.loader, machine.startup.blocking_calls);
    winsock.bind();
    EXPECT_FALSE(machine.loader.imported(winsock_ws2_32, "#23"));
    EXPECT_NE(machine.control.host_name(machine.loader.resolve(winsock_wsock32, "#23")), nullptr);
}

TEST_F(Sockets, SocketsAreNumberedFrom0x100InStepsOf4AndNeverReused) {
    EXPECT_EQ(w("socket", {2, stream, 0}), 0x100u);
    EXPECT_EQ(w("socket", {2, datagram, 0}), 0x104u);
    EXPECT_EQ(w("closesocket", {0x100}), 0u);
    // The number freed by closing 0x100 is not given out again; counting goes on at 0x108. A game
    // that keeps a stale number thus gets WSAENOTSOCK instead of reaching a newer socket.
    EXPECT_EQ(w("socket", {2, stream, 0}), 0x108u);
    EXPECT_EQ(w("closesocket", {0x100}), socket_error);
    EXPECT_EQ(error(), wsa_enotsock);
}

TEST_F(Sockets, WsaStartupFillsItsRecordOrReportsAMissingOne) {
    // Leaves WSAENOTSOCK as the last error. WSAStartup returns its code directly, and the check
    // after it shows that the last error stays as it was.
    w("closesocket", {0x999});
    EXPECT_EQ(w("WSAStartup", {0x0202, 0}), wsa_efault);
    EXPECT_EQ(error(), wsa_enotsock);
    uint32_t data = machine.scratch(400);
    // Asks for version 1.1 and is still told 2.2 in both version fields. The reply does not follow
    // the version requested.
    EXPECT_EQ(w("WSAStartup", {0x0101, data}), 0u);
    uint8_t bytes[400];
    machine.memory.read(data, bytes, 400);
    uint16_t version, high, sockets, datagram_size;
    // The record is packed by hand here: versions at 0 and 2, a description of 257 bytes from 4, a
    // status of 129 bytes from 261, then at 390 the two 16-bit limits. 4 + 257 = 261 and 261 + 129
    // = 390. Copying with memcpy avoids reading through misaligned pointers.
    std::memcpy(&version, bytes, 2);
    std::memcpy(&high, bytes + 2, 2);
    std::memcpy(&sockets, bytes + 390, 2);
    std::memcpy(&datagram_size, bytes + 392, 2);
    EXPECT_EQ(version, 0x0202);
    EXPECT_EQ(high, 0x0202);
    EXPECT_STREQ(reinterpret_cast<char*>(bytes + 4), "WinSock 2.0");
    EXPECT_STREQ(reinterpret_cast<char*>(bytes + 261), "Running");
    EXPECT_EQ(sockets, 32767);
    EXPECT_EQ(datagram_size, 65508);
    EXPECT_EQ(w("WSACleanup", {}), 0u);
    // A pointer of 0 is reported as WSAEFAULT, but another address that is not mapped is a guest
    // memory fault, not a return value.
    EXPECT_NE(call_fault([&] { w("WSAStartup", {0x0202, 0x10}); }), "no fault");
}

TEST_F(Sockets, ByteOrder) {
    struct Case {
        const char* function;
        uint32_t value, result;
    };
    // The 16-bit functions take a 32-bit argument slot whose upper half may hold leftovers.
    // 0xFFFF1234 must give 0x3412: the upper half is dropped before the swap and is zero in the
    // result.
    const Case cases[] = {
        {"htonl", 0x12345678, 0x78563412},
        {"ntohl", 0x78563412, 0x12345678},
        {"htons", 0xFFFF1234, 0x3412},
        {"ntohs", 0x00003412, 0x1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        EXPECT_EQ(w(c.function, {c.value}), c.result);
    }
}

TEST_F(Sockets, AddressTextBothWays) {
    struct Case {
        const char* text;
        uint32_t address;
    };
    // In the short form the last number fills all the bytes that remain, so "127.1" has 1 in the
    // low 24 bits and equals the full loopback text. Parts may be hexadecimal. A part above 255 in
    // a four-part text and a fifth part are both refused.
    const Case cases[] = {
        {"127.1", loopback},         {"127.0.0.1", loopback},      {"0x7f.0.0.1", loopback},
        {"10.0.0.1", 0x0100000A},    {"", socket_error},           {"256.0.0.1", socket_error},
        {"1.2.3.4.5", socket_error}, {"no address", socket_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(w("inet_addr", {machine.put_string(c.text)}), c.address);
    }
    EXPECT_EQ(w("inet_addr", {0}), socket_error);
    // The two sides of the text limit. 1023 characters and their zero make 1024 bytes, which are
    // read and then refused as an address; one character more, and no zero is found in time, which
    // is a fault and not a result.
    EXPECT_EQ(w("inet_addr", {machine.put_string(std::string(1023, '1'))}), socket_error);
    EXPECT_EQ(call_fault([&] { w("inet_addr", {machine.put_string(std::string(1024, '1'))}); }),
              "unterminated winsock string");

    // Each call writes into the same guest buffer, so the first text has to be checked before the
    // second call replaces it.
    uint32_t first = w("inet_ntoa", {0x0100000A});
    EXPECT_EQ(machine.startup.ansi(first, -1), "10.0.0.1");
    EXPECT_EQ(w("inet_ntoa", {0xFFFFFFFF}), first);
    EXPECT_EQ(machine.startup.ansi(first, -1), "255.255.255.255");
}

TEST_F(Sockets, HostNamesResolveIntoOneHostentBlock) {
    // The first word of a hostent points to the name. The others used here are the alias list at
    // 4, the family and address length sharing the word at 8, and the address list at 12.
    auto host_name = [&](uint32_t block) { return machine.startup.ansi(machine.memory.load32(block), -1); };
    // Follows two levels of pointers: the list holds guest pointers, each to four address bytes,
    // and a pointer of 0 ends it. An address is returned as it lies in memory, so it compares
    // directly with loopback.
    auto addresses = [&](uint32_t block) {
        std::vector<uint32_t> list;
        for (uint32_t at = machine.memory.load32(block + 12);; at += 4) {
            uint32_t entry = machine.memory.load32(at);
            if (entry == 0) return list;
            list.push_back(machine.memory.load32(entry));
        }
    };
    uint32_t block = w("gethostbyname", {machine.put_string("localhost")});
    ASSERT_NE(block, 0u);
    EXPECT_EQ(host_name(block), "localhost");
    EXPECT_EQ(machine.memory.load32(block + 8), 0x00040002u); // AF_INET, 4-byte addresses
    EXPECT_EQ(machine.memory.load32(machine.memory.load32(block + 4)), 0u);
    std::vector<uint32_t> local = addresses(block);
    // Searched for, not compared with a whole list, as the host may know further addresses for
    // this name.
    EXPECT_NE(std::find(local.begin(), local.end(), loopback), local.end());

    // The next lookup returns the same block with new contents. Anything wanted from the earlier
    // answer must be read before it, as local was.
    EXPECT_EQ(w("gethostbyname", {machine.put_string("127.0.0.1")}), block);
    EXPECT_EQ(host_name(block), "127.0.0.1");
    EXPECT_EQ(addresses(block), std::vector<uint32_t>{loopback});

    uint32_t ten = machine.scratch(4);
    machine.memory.store32(ten, 0x0100000A);
    EXPECT_EQ(w("gethostbyaddr", {ten, 4, 2}), block);
    EXPECT_EQ(host_name(block), "10.0.0.1");
    EXPECT_EQ(addresses(block), std::vector<uint32_t>{0x0100000A});
    EXPECT_EQ(w("gethostbyaddr", {ten, 16, 2}), 0u);
    EXPECT_EQ(error(), wsa_host_not_found);
    // The length is right this time, so it is family 23, IPv6 on Windows, that gets refused.
    EXPECT_EQ(w("gethostbyaddr", {ten, 4, 23}), 0u);
}

TEST(SocketErrors, EveryHostErrorHasItsWsaCode) {
    struct Case {
        int host;
        uint32_t wsa;
    };
    // Several host errors share a code. EPIPE joins ECONNRESET, so writing to a lost connection
    // reads as a reset whichever the host reports, and EINPROGRESS joins EAGAIN, because Winsock
    // calls a connect still under way WSAEWOULDBLOCK. EIO and ENOMEM come out as 10022, WSAEINVAL.
    const Case cases[] = {
        {EPERM, 10013},         {EACCES, 10013},      {EINTR, 10004},        {EBADF, 10009},
        {EFAULT, 10014},        {EPIPE, 10054},       {ECONNRESET, 10054},   {EAGAIN, 10035},
        {EWOULDBLOCK, 10035},   {EINPROGRESS, 10035}, {EALREADY, 10037},     {ENOTSOCK, 10038},
        {EMSGSIZE, 10040},      {ENOPROTOOPT, 10042}, {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {ECONNABORTED, 10053}, {EISCONN, 10056},
        {ENOTCONN, 10057},      {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065},
        {EIO, 10022},           {ENOMEM, 10022},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(wsa_error(c.host), c.wsa);
    }
}

TEST_F(Sockets, EachFailureGivesItsWsaCode) {
    uint32_t option = machine.scratch(4);
    machine.memory.store32(option, 1);
    uint32_t out = machine.scratch(16), length = machine.scratch(4);
    uint32_t non_blocking = machine.scratch(4);
    machine.memory.store32(non_blocking, 1);
    // Larger than any IPv4 datagram: 65535 bytes less 20 for the IP header and 8 for UDP leave
    // 65507. The guest buffer really is this long, so the memory check passes and the refusal
    // comes from the host.
    uint32_t big = machine.scratch(70000);
    uint32_t listener = listening();
    uint16_t open_port = port_of(listener);
    // Bound to learn a port that was free a moment ago, then closed, so nothing listens there and
    // a connect is refused.
    uint32_t closed = bound(stream);
    uint16_t closed_port = port_of(closed);
    w("closesocket", {closed});
    uint32_t taken = bound(stream);

    // Each call is kept as a function so that it runs just before its error code is read. Run
    // while the table is built, the cases would overwrite one another's code.
    struct Case {
        const char* label;
        std::function<uint32_t()> call;
        uint32_t result, code;
    };
    const std::vector<Case> cases = {
        {"an IPv6 socket",
         [&] {
             return w("socket", {23, stream, 0});
         },
         socket_error, wsa_eafnosupport},
        {"a raw socket",
         [&] {
             return w("socket", {2, 3, 0});
         },
         socket_error, wsa_einval},
        {"a bind with a short address",
         [&] {
             // A length of 8 is below the 16 of a sockaddr_in, and bind refuses it before it reads
             // the address.
             return w("bind", {w("socket", {2, stream, 0}), address(0), 8});
         },
         socket_error, wsa_efault},
        {"a port that is taken",
         [&] {
             return w("bind", {w("socket", {2, stream, 0}), address(port_of(taken)), 16});
         },
         socket_error, wsa_eaddrinuse},
        {"an address of another machine",
         [&] {
             // The bytes in memory are C0 00 02 01, from a block reserved for documentation, so
             // the host has no interface to bind it to.
             return w("bind", {w("socket", {2, stream, 0}), address(0, 0x010200C0), 16});
         },
         socket_error, wsa_eaddrnotavail},
        {"an option the emulation does not serve (SO_LINGER)",
         [&] {
             return w("setsockopt", {w("socket", {2, stream, 0}), 0xFFFF, 0x0080, option, 4});
         },
         socket_error, wsa_enoprotoopt},
        {"TCP_NODELAY cannot be read",
         [&] {
             // The option is in the table and can be set, but getsockopt answers only for the
             // SOL_SOCKET level.
             return w("getsockopt", {w("socket", {2, stream, 0}), 6, 1, out, length});
         },
         socket_error, wsa_enoprotoopt},
        {"an option value too short",
         [&] {
             // Option 4 is one the table knows, so the lookup succeeds and the length of 3 decides
             // the result.
             return w("setsockopt", {w("socket", {2, stream, 0}), 0xFFFF, 4, option, 3});
         },
         socket_error, wsa_efault},
        {"an unknown ioctlsocket command",
         [&] {
             return w("ioctlsocket", {w("socket", {2, stream, 0}), 0x1234, option});
         },
         socket_error, wsa_einval},
        {"a negative select time",
         [&] {
             return w("select", {0, 0, 0, 0, timeval(-1, 0)});
         },
         socket_error, wsa_einval},
        {"a refused connection",
         [&] {
             return w("connect", {w("socket", {2, stream, 0}), address(closed_port), 16});
         },
         socket_error, wsa_econnrefused},
        {"a second connect",
         [&] {
             // The first connect succeeds without an accept, as the listener's queue takes it. The
             // second then meets a socket that is already connected.
             uint32_t s = w("socket", {2, stream, 0});
             w("connect", {s, address(open_port), 16});
             return w("connect", {s, address(open_port), 16});
         },
         socket_error, wsa_eisconn},
        {"a shutdown before any connection",
         [&] {
             return w("shutdown", {w("socket", {2, stream, 0}), 2});
         },
         socket_error, wsa_enotconn},
        {"a receive before any connection",
         [&] {
             return w("recv", {w("socket", {2, stream, 0}), out, 16, 0});
         },
         socket_error, wsa_enotconn},
        {"a datagram larger than UDP carries",
         [&] {
             return w("sendto", {bound(datagram), big, 70000, 0, address(9), 16});
         },
         socket_error, wsa_emsgsize},
        {"a non-blocking receive with nothing to read",
         [&] {
             uint32_t s = bound(datagram);
             // Without this the receive would wait for a datagram that nobody sends.
             w("ioctlsocket", {s, 0x8004667E, non_blocking});
             return w("recv", {s, out, 16, 0});
         },
         socket_error, wsa_ewouldblock},
        {"a non-blocking connect",
         [&] {
             uint32_t s = w("socket", {2, stream, 0});
             w("ioctlsocket", {s, 0x8004667E, non_blocking});
             return w("connect", {s, address(open_port), 16});
         },
         socket_error, wsa_ewouldblock},
        {"a host name for an address of 16 bytes",
         [&] {
             return w("gethostbyaddr", {out, 16, 2});
         },
         0, wsa_host_not_found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(error(), c.code);
    }
}

TEST_F(Sockets, EveryFunctionOnASocketRefusesAnUnknownOne) {
    uint32_t out = machine.scratch(64);
    machine.memory.store32(out, 1);
    // Seen as an fd_set, out now holds a count of 1 and socket 0x500. The same memory serves the
    // other cases as buffer, address and option value. Numbers start at 0x100 in steps of 4, so
    // 0x500 would be the 257th socket, and this test opens none.
    machine.memory.store32(out + 4, 0x500);
    uint32_t to = address(9);
    struct Case {
        const char* function;
        std::vector<uint32_t> arguments;
    };
    const Case cases[] = {
        {"accept", {0x500, 0, 0}},
        {"bind", {0x500, to, 16}},
        {"closesocket", {0x500}},
        {"connect", {0x500, to, 16}},
        {"getsockname", {0x500, out, out}},
        {"getsockopt", {0x500, 0xFFFF, 0x1008, out, 0}},
        {"ioctlsocket", {0x500, 0x4004667F, out}},
        {"listen", {0x500, 1}},
        {"recv", {0x500, out, 4, 0}},
        {"recvfrom", {0x500, out, 4, 0, 0, 0}},
        {"send", {0x500, out, 4, 0}},
        {"sendto", {0x500, out, 4, 0, to, 16}},
        {"setsockopt", {0x500, 0xFFFF, 4, out, 4}},
        {"shutdown", {0x500, 2}},
        // A set naming it fails before anything waits, even without a time limit.
        {"select", {0, out, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Fails with WSAEAFNOSUPPORT and so replaces the WSAENOTSOCK of the case before. A
        // function that returned an error without setting its code would otherwise pass on the old
        // one.
        w("socket", {23, 1, 0}); // another error first
        EXPECT_EQ(w(c.function, c.arguments), socket_error);
        EXPECT_EQ(error(), wsa_enotsock);
    }
}

TEST_F(Sockets, OptionsReadAsTheGameExpects) {
    uint32_t value = machine.scratch(4), length = machine.scratch(4);
    // The length is cleared first, so the 4 found afterwards must have been written by this call.
    // All calls share the same value word, and each result is returned before the next call
    // replaces it.
    auto get = [&](uint32_t socket, uint32_t option) {
        machine.memory.store32(length, 0);
        EXPECT_EQ(w("getsockopt", {socket, 0xFFFF, option, value, length}), 0u);
        EXPECT_EQ(machine.memory.load32(length), 4u);
        return machine.memory.load32(value);
    };
    uint32_t tcp = w("socket", {2, stream, 0}), udp = w("socket", {2, datagram, 0});
    EXPECT_EQ(get(tcp, 0x1008), 1u);
    EXPECT_EQ(get(udp, 0x1008), 2u);
    EXPECT_EQ(get(tcp, 0x1007), 0u);
    // Neither kind shares its address unless the game asks (see AnotherProcessCannotShareADatagramPort).
    EXPECT_EQ(get(udp, 0x0004), 0u);
    EXPECT_EQ(get(tcp, 0x0004), 0u);
    machine.memory.store32(value, 1);
    EXPECT_EQ(w("setsockopt", {tcp, 0xFFFF, 0x0004, value, 4}), 0u);
    // Compared with 0, not 1: getsockopt hands on the host's value for this option, and a host may
    // report a set flag as another number. That value now stands in the shared word and, being
    // nonzero, still switches on the options set next.
    EXPECT_NE(get(tcp, 0x0004), 0u);
    EXPECT_EQ(w("setsockopt", {tcp, 6, 1, value, 4}), 0u);
    EXPECT_EQ(w("setsockopt", {udp, 0xFFFF, 0x0020, value, 4}), 0u);
    EXPECT_NE(get(udp, 0x0020), 0u);
}

// A datagram socket's port cannot be taken by another process, with either host option that lets
// sockets share a port (on this host address reuse does that for datagrams, too).
TEST_F(Sockets, AnotherProcessCannotShareADatagramPort) {
    uint32_t socket = bound(datagram);
    for (int option : {SO_REUSEPORT, SO_REUSEADDR}) {
        SCOPED_TRACE(option == SO_REUSEPORT ? "port reuse" : "address reuse");
        // A new socket for each option, so each is tried alone, and the option is set before bind,
        // where it takes effect. The refusal comes from the guest's socket, which has neither
        // option set.
        HostSocket intruder(SOCK_DGRAM);
        int on = 1;
        ASSERT_EQ(::setsockopt(intruder.descriptor, SOL_SOCKET, option, &on, sizeof on), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_of(socket));
        address.sin_addr.s_addr = loopback;
        EXPECT_NE(::bind(intruder.descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Read straight after the failed bind, before another host call can change errno.
        EXPECT_EQ(errno, EADDRINUSE);
    }
}

TEST_F(Sockets, SelectRewritesItsSetsToTheReadyOnes) {
    uint32_t receivers[3] = {bound(datagram), bound(datagram), bound(datagram)};
    uint32_t sender = w("socket", {2, datagram, 0});
    uint32_t data = machine.put_string("ping");
    // Goes to the middle receiver, so the rewritten read set has to move that socket from its
    // second entry to its first. The sender was never bound; the host gives it a port when it
    // sends.
    EXPECT_EQ(w("sendto", {sender, data, 4, 0, address(port_of(receivers[1])), 16}), 4u);
    uint32_t read = fd_set({receivers[0], receivers[1], receivers[2]}, 3);
    uint32_t write = fd_set({sender}, 1);
    // The 2 counts across the sets: one readable receiver and one writable sender. The 5 seconds
    // are an upper bound, as select returns once something is ready.
    EXPECT_EQ(w("select", {0, read, write, 0, timeval(5, 0)}), 2u);
    EXPECT_EQ(machine.memory.load32(read), 1u);
    EXPECT_EQ(machine.memory.load32(read + 4), receivers[1]);
    EXPECT_EQ(machine.memory.load32(write), 1u);
    EXPECT_EQ(w("__WSAFDIsSet", {receivers[1], read}), 1u);
    EXPECT_EQ(w("__WSAFDIsSet", {receivers[0], read}), 0u);
    // With nothing ready and a time of 0, every set comes back empty.
    uint32_t idle = fd_set({receivers[0], receivers[2]}, 2);
    EXPECT_EQ(w("select", {0, idle, 0, 0, timeval(0, 0)}), 0u);
    EXPECT_EQ(machine.memory.load32(idle), 0u);
}

TEST_F(Sockets, AnFdSetHoldsAtMost64Sockets) {
    // Entry 70 lies past the 64 that are looked at, though the count claims 100, so 0x104 is not
    // found; entry 10 is. With a count of 0 even the first entry does not exist. None of these
    // numbers is an open socket, as the function just searches the set.
    std::vector<uint32_t> entries(100, 0x777);
    entries[70] = 0x104;
    entries[10] = 0x108;
    uint32_t set = fd_set(entries, 100);
    EXPECT_EQ(w("__WSAFDIsSet", {0x104, set}), 0u);
    EXPECT_EQ(w("__WSAFDIsSet", {0x108, set}), 1u);
    EXPECT_EQ(w("__WSAFDIsSet", {0x777, fd_set(entries, 0)}), 0u);
}

// A host fd_set ends at descriptor 1023; the game's sockets may lie above it.
TEST_F(Sockets, SelectServesDescriptorsAbove1023) {
    rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 2048) GTEST_SKIP() << "the descriptor limit stays below 2048";
    // The old limit is kept so that the end of the test can put it back. The maximum with 2048
    // means a limit already higher is not lowered.
    rlimit raised = limit;
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2048);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    // The host gives out the lowest free descriptor, so opening files until one reaches 1100 fills
    // every number below. The sockets made next must lie above, which the check on winsock.host
    // confirms.
    std::vector<int> filler;
    while (filler.empty() || filler.back() < 1100) {
        filler.push_back(::open("/dev/null", O_RDONLY));
        ASSERT_GE(filler.back(), 0);
    }
    uint32_t receiver = bound(datagram);
    uint32_t sender = w("socket", {2, datagram, 0});
    EXPECT_GT(winsock.host(receiver), 1100);
    w("sendto", {sender, machine.put_string("x"), 1, 0, address(port_of(receiver)), 16});
    uint32_t read = fd_set({receiver}, 1);
    EXPECT_EQ(w("select", {0, read, 0, 0, timeval(5, 0)}), 1u);
    EXPECT_EQ(machine.memory.load32(read + 4), receiver);
    for (int descriptor : filler)
        ::close(descriptor);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(Sockets, ANonBlockingConnectCompletesUnderSelect) {
    uint32_t listener = listening();
    uint32_t client = w("socket", {2, stream, 0});
    uint32_t on = machine.scratch(4);
    machine.memory.store32(on, 1);
    EXPECT_EQ(w("ioctlsocket", {client, 0x8004667E, on}), 0u);
    uint32_t result = w("connect", {client, address(port_of(listener)), 16});
    EXPECT_EQ(result, socket_error);
    EXPECT_EQ(error(), wsa_ewouldblock);
    uint32_t write = fd_set({client}, 1);
    // Writable means the connect has ended, well or badly. SO_ERROR, read next, tells which: 0 is
    // a connection made.
    EXPECT_EQ(w("select", {0, 0, write, 0, timeval(5, 0)}), 1u);
    EXPECT_EQ(machine.memory.load32(write + 4), client);
    uint32_t value = machine.scratch(4);
    EXPECT_EQ(w("getsockopt", {client, 0xFFFF, 0x1007, value, 0}), 0u);
    EXPECT_EQ(machine.memory.load32(value), 0u);
    // The listener sees the connection waiting, and accept takes it with the peer's address.
    uint32_t read = fd_set({listener}, 1);
    EXPECT_EQ(w("select", {0, read, 0, 0, timeval(5, 0)}), 1u);
    uint32_t peer = machine.scratch(16), length = machine.scratch(4);
    uint32_t accepted = w("accept", {listener, peer, length});
    EXPECT_NE(accepted, socket_error);
    EXPECT_EQ(machine.memory.load32(length), 16u);
    EXPECT_EQ(machine.memory.load32(peer + 4), loopback);
    EXPECT_EQ(machine.memory.load32(peer) & 0xFFFF, 2u);
}

// A connection taken from a non-blocking listener is non-blocking too, as on Windows: a receive with
// nothing to read fails with WSAEWOULDBLOCK rather than waiting.
TEST_F(Sockets, AnAcceptedConnectionKeepsTheListenersBlockingMode) {
    uint32_t on = machine.scratch(4);
    machine.memory.store32(on, 1);
    // Hosts differ in whether an accepted connection takes over the listener's O_NONBLOCK flag.
    // Both modes are tried, so that neither a host that copies it nor one that drops it can pass
    // by luck.
    for (bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking listener" : "blocking listener");
        uint32_t listener = listening();
        if (non_blocking) {
            EXPECT_EQ(w("ioctlsocket", {listener, 0x8004667E, on}), 0u);
        }
        uint32_t client = w("socket", {2, stream, 0});
        ASSERT_EQ(w("connect", {client, address(port_of(listener)), 16}), 0u);
        uint32_t read = fd_set({listener}, 1);
        // Makes sure the connection is in the queue. A non-blocking accept that came too early
        // would fail instead of waiting.
        ASSERT_EQ(w("select", {0, read, 0, 0, timeval(5, 0)}), 1u);
        uint32_t accepted = w("accept", {listener, 0, 0});
        ASSERT_NE(accepted, socket_error);
        // Ends the test on a mismatch, because the receive below would wait forever on a
        // connection left in blocking mode.
        ASSERT_EQ((::fcntl(winsock.host(accepted), F_GETFL) & O_NONBLOCK) != 0, non_blocking);
        if (non_blocking) {
            EXPECT_EQ(w("recv", {accepted, machine.scratch(16), 16, 0}), socket_error);
            EXPECT_EQ(error(), wsa_ewouldblock);
        }
    }
}

TEST_F(Sockets, OneMebibyteCrossesBetweenTwoGuestThreadsIntact) {
    constexpr uint32_t size = 1 << 20;
    uint32_t listener = listening();
    uint16_t port = port_of(listener);
    uint32_t sent = machine.scratch(size), arrived = machine.scratch(size);
    // Multiplying by an odd number modulo 2^32 gives each word its own value: 0 at offset 0,
    // 2027808452 at offset 4. A piece lost, doubled or out of place therefore shows in the final
    // comparison.
    for (uint32_t i = 0; i < size; i += 4)
        machine.memory.store32(sent + i, i * 2654435761u);
    // The total returned here becomes the thread's exit code, which the test reads after the wait.
    // The locals are captured by reference and must live until the thread has ended.
    uint32_t receiver = machine.create([&](X86* cpu) {
        uint32_t connection = ws(cpu, "accept", {listener, 0, 0});
        uint32_t total = 0;
        for (;;) {
            // Far more than one receive hands over at a time.
            uint32_t count = ws(cpu, "recv", {connection, arrived + total, size - total, 0});
            // 0 is the sender's close, or a request for no bytes once total has reached size. One
            // receive gives at most 65536 bytes, so the mebibyte takes at least 16 rounds. The
            // last condition keeps total within the buffer.
            if (count == 0 || count == socket_error || total + count > size) break;
            total += count;
        }
        ws(cpu, "closesocket", {connection});
        return total;
    });
    uint32_t client = w("socket", {2, stream, 0});
    ASSERT_EQ(w("connect", {client, address(port), 16}), 0u);
    uint32_t sent_count = 0;
    // A send may take fewer bytes than offered, so each round goes on from what has been accepted
    // so far.
    while (sent_count < size) {
        uint32_t count = w("send", {client, sent + sent_count, size - sent_count, 0});
        ASSERT_NE(count, socket_error) << error();
        sent_count += count;
    }
    EXPECT_EQ(w("closesocket", {client}), 0u);
    EXPECT_EQ(wait(receiver), 0u);
    uint32_t total = machine.scratch(4);
    machine.kernel32("GetExitCodeThread", {receiver, total});
    EXPECT_EQ(machine.memory.load32(total), size);
    EXPECT_EQ(std::memcmp(machine.memory.host(sent), machine.memory.host(arrived), size), 0);
}

TEST_F(Sockets, DatagramsBetweenTwoGuestThreadsCarryTheirSender) {
    // Bound before the thread starts, so the order does not matter: a datagram sent before
    // recvfrom runs waits in the socket's queue.
    uint32_t receiver_socket = bound(datagram);
    uint16_t port = port_of(receiver_socket);
    uint32_t buffer = machine.scratch(64), from = machine.scratch(16), from_length = machine.scratch(4);
    uint32_t receiver = machine.create([&](X86* cpu) {
        return ws(cpu, "recvfrom", {receiver_socket, buffer, 64, 0, from, from_length});
    });
    // Bound, not just created, so the receiver can be checked against a known loopback address and
    // port.
    uint32_t sender = bound(datagram);
    EXPECT_EQ(w("sendto", {sender, machine.put_string("hello"), 5, 0, address(port), 16}), 5u);
    EXPECT_EQ(wait(receiver), 0u);
    uint32_t count = machine.scratch(4);
    machine.kernel32("GetExitCodeThread", {receiver, count});
    EXPECT_EQ(machine.memory.load32(count), 5u);
    EXPECT_EQ(machine.startup.ansi(buffer, 5), "hello");
    EXPECT_EQ(machine.memory.load32(from_length), 16u);
    EXPECT_EQ(machine.memory.load32(from + 4), loopback);
    uint16_t from_port;
    machine.memory.read(from + 2, &from_port, 2);
    EXPECT_EQ(ntohs(from_port), port_of(sender));
}

TEST_F(Sockets, AGuestSocketTalksToAPlainHostSocket) {
    HostSocket listener(SOCK_STREAM);
    uint16_t port = listener.bind_any();
    ASSERT_EQ(::listen(listener.descriptor, 1), 0);
    uint32_t client = w("socket", {2, stream, 0});
    ASSERT_EQ(w("connect", {client, address(port), 16}), 0u);
    // Made only for its destructor: its own socket is closed and the accepted connection takes its
    // place, so that one is closed even if an assertion ends the test early.
    HostSocket peer(SOCK_STREAM);
    ::close(peer.descriptor);
    peer.descriptor = ::accept(listener.descriptor, nullptr, nullptr);
    ASSERT_GE(peer.descriptor, 0);
    EXPECT_EQ(w("send", {client, machine.put_string("guest"), 5, 0}), 5u);
    char text[8] = {};
    // A stream may deliver the five bytes in pieces; MSG_WAITALL waits for all of them. The array
    // starts as zeros, so the text ends after them.
    EXPECT_EQ(::recv(peer.descriptor, text, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(text, "guest");
    ASSERT_EQ(::send(peer.descriptor, "host", 4, 0), 4);
    uint32_t buffer = machine.scratch(16);
    EXPECT_EQ(w("recv", {client, buffer, 16, 0}), 4u);
    EXPECT_EQ(machine.startup.ansi(buffer, 4), "host");

    // Datagrams both ways.
    HostSocket host_udp(SOCK_DGRAM);
    uint16_t host_port = host_udp.bind_any();
    uint32_t guest_udp = bound(datagram);
    EXPECT_EQ(w("sendto", {guest_udp, machine.put_string("up"), 2, 0, address(host_port), 16}), 2u);
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    EXPECT_EQ(::recvfrom(host_udp.descriptor, text, 8, 0, reinterpret_cast<sockaddr*>(&from), &from_length),
              2);
    EXPECT_EQ(ntohs(from.sin_port), port_of(guest_udp));
    ASSERT_EQ(::sendto(host_udp.descriptor, "down", 4, 0, reinterpret_cast<sockaddr*>(&from), from_length),
              4);
    // Pointers of 0 for the sender and its length are allowed: put_address skips each and only the
    // data is delivered.
    EXPECT_EQ(w("recvfrom", {guest_udp, buffer, 16, 0, 0, 0}), 4u);
    EXPECT_EQ(machine.startup.ansi(buffer, 4), "down");
}

TEST_F(Sockets, APeerThatClosesMidTransferEndsItWithoutKillingTheProcess) {
    HostSocket listener(SOCK_STREAM);
    uint16_t port = listener.bind_any();
    ASSERT_EQ(::listen(listener.descriptor, 1), 0);
    uint32_t client = w("socket", {2, stream, 0});
    ASSERT_EQ(w("connect", {client, address(port), 16}), 0u);
    int peer = ::accept(listener.descriptor, nullptr, nullptr);
    uint32_t chunk = machine.scratch(65536);
    ASSERT_EQ(w("send", {client, chunk, 65536, 0}), 65536u);
    char some[100];
    // Leaves 65436 of the 65536 bytes unread. Closing a TCP socket with unread data resets the
    // connection, where a close after reading everything would end it in the normal way.
    ASSERT_EQ(::recv(peer, some, sizeof some, MSG_WAITALL), 100);
    // The peer goes with unread data: the connection is reset, and writing on must fail, not
    // raise SIGPIPE.
    ::close(peer);
    uint32_t result = 0;
    // The first sends may still be accepted, as the reset takes a moment to arrive. A hundred
    // rounds bound the wait.
    for (int i = 0; i < 100 && result != socket_error; ++i)
        result = w("send", {client, chunk, 65536, 0});
    EXPECT_EQ(result, socket_error);
    EXPECT_EQ(error(), wsa_econnreset);
    uint32_t buffer = machine.scratch(16);
    uint32_t received = w("recv", {client, buffer, 16, 0});
    // The failed send may already have used up the host's pending error, and the receive then sees
    // a plain end of the stream. Both outcomes are right.
    EXPECT_TRUE(received == 0 || (received == socket_error && error() == wsa_econnreset)) << received;
}

TEST_F(Sockets, AReceiveChecksTheWholeBufferBeforeTakingAnything) {
    uint32_t receiver = bound(datagram);
    uint32_t sender = w("socket", {2, datagram, 0});
    EXPECT_EQ(w("sendto", {sender, machine.put_string("kept"), 4, 0, address(port_of(receiver)), 16}), 4u);
    uint32_t small = machine.scratch(16);
    // Neither an unmapped buffer nor a length far beyond the buffer gets anything, and neither
    // makes a host buffer of the length asked for.
    EXPECT_NE(call_fault([&] { w("recv", {receiver, 0x10, 4, 0}); }), "no fault");
    EXPECT_NE(call_fault([&] { w("recv", {receiver, small, 0xFFFFFFF0, 0}); }), "no fault");
    // The datagram is still there, which shows that both faults came before recvmsg was called.
    // Had either attempt taken it, this call would wait for another.
    EXPECT_EQ(w("recv", {receiver, small, 16, 0}), 4u);
    EXPECT_EQ(machine.startup.ansi(small, 4), "kept");
}

// A datagram longer than the buffer is not passed off as a whole one: the buffer gets its first
// bytes, the call fails with WSAEMSGSIZE, and the rest is gone, as on Windows.
TEST_F(Sockets, ADatagramCutToTheBufferFailsWithMessageSize) {
    uint32_t receiver = bound(datagram);
    uint32_t sender = w("socket", {2, datagram, 0});
    uint32_t buffer = machine.scratch(16), from = machine.scratch(16), from_length = machine.scratch(4);
    for (const char* function : {"recv", "recvfrom"}) {
        SCOPED_TRACE(function);
        ASSERT_EQ(
            w("sendto", {sender, machine.put_string("0123456789"), 10, 0, address(port_of(receiver)), 16}),
            10u);
        // Fills the buffer so that writing past the length of 4 would show. Of "0123456789" the
        // first four bytes arrive, the x characters stay behind them, and the other six bytes are
        // lost.
        machine.memory.write(buffer, "xxxxxxxx", 8);
        std::vector<uint32_t> arguments = {receiver, buffer, 4, 0};
        if (std::string(function) == "recvfrom") arguments.insert(arguments.end(), {from, from_length});
        EXPECT_EQ(w(function, arguments), socket_error);
        EXPECT_EQ(error(), wsa_emsgsize);
        EXPECT_EQ(machine.startup.ansi(buffer, 8), "0123xxxx");
    }
    // Whole datagrams still arrive whole, and nothing of the cut ones is left behind.
    ASSERT_EQ(w("sendto", {sender, machine.put_string("next"), 4, 0, address(port_of(receiver)), 16}), 4u);
    EXPECT_EQ(w("recv", {receiver, buffer, 16, 0}), 4u);
    EXPECT_EQ(machine.startup.ansi(buffer, 4), "next");
}

TEST_F(Sockets, AThreadBlockedInReceiveLetsTheOthersRunAndTheEndOfTheRunWakesIt) {
    uint32_t quiet = bound(datagram);
    uint32_t listener = listening();
    uint32_t buffer = machine.scratch(16);
    uint32_t receiving = machine.create([&](X86* cpu) { return ws(cpu, "recv", {quiet, buffer, 16, 0}); });
    uint32_t accepting = machine.create([&](X86* cpu) { return ws(cpu, "accept", {listener, 0, 0}); });
    // Goes on once both calls have registered as blocking. Checking earlier could find the threads
    // merely not started yet, which would prove nothing about waiting.
    machine.yield_until([&] { return machine.startup.blocking_calls.registered() == 2; });
    // Both wait in their host calls; another thread runs to its end meanwhile.
    uint32_t other = machine.create([](X86* cpu) { return api(cpu, "GetCurrentThreadId", {}); });
    EXPECT_EQ(wait(other), 0u);
    // A time of 0 only asks, and 258 is WAIT_TIMEOUT: the thread is still in its call.
    EXPECT_EQ(machine.kernel32("WaitForSingleObject", {receiving, 0}), 258u);
    EXPECT_EQ(machine.kernel32("WaitForSingleObject", {accepting, 0}), 258u);
    auto begun = std::chrono::steady_clock::now();
    // The fixture's destructor calls shutdown_threads again after this, so a second call with the
    // threads already stopped has to be harmless.
    EXPECT_TRUE(machine.startup.shutdown_threads().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
    EXPECT_FALSE(machine.record(receiving).finished);
    EXPECT_FALSE(machine.record(accepting).finished);
}

TEST_F(Sockets, ClosingASocketWakesAThreadBlockedOnIt) {
    uint32_t quiet = bound(datagram);
    uint32_t buffer = machine.scratch(16);
    uint32_t receiving = machine.create([&](X86* cpu) { return ws(cpu, "recv", {quiet, buffer, 16, 0}); });
    machine.yield_until([&] { return machine.startup.blocking_calls.registered() == 1; });
    // Taken while the socket is still in the table; after closesocket its number leads nowhere.
    const int descriptor = winsock.host(quiet);
    // Takes the socket out of the table and shuts it down, which ends the blocked receive. The
    // receive holds its own reference, so the descriptor stays open until that call returns and
    // cannot be reused under it.
    EXPECT_EQ(w("closesocket", {quiet}), 0u);
    EXPECT_EQ(wait(receiving), 0u);
    // The descriptor was closed once the receive had let it go.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
}

TEST_F(Sockets, ASelectWithoutTimeLimitEndsWithTheRun) {
    uint32_t quiet = bound(datagram);
    uint32_t read = fd_set({quiet}, 1);
    // The last 0 is a missing timeval, so select waits without limit. Nothing is sent to the
    // socket, which leaves the end of the run as the one thing that can wake it.
    uint32_t selecting = machine.create([&](X86* cpu) { return ws(cpu, "select", {0, read, 0, 0, 0}); });
    machine.yield_until([&] { return machine.startup.blocking_calls.registered() == 1; });
    auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(machine.startup.shutdown_threads().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
    EXPECT_FALSE(machine.record(selecting).finished);
}

} // namespace
} // namespace dravel
