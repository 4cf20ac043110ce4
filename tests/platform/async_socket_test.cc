/*
 * Drives AsyncSocket over loopback connections and checks which notifications reach a message
 * target, in what order and with which Windows error codes. The fixture registers a recorder with
 * the shared event loop, selects a socket onto it and holds the other end as a plain descriptor,
 * so a test can write to, reset or drain the connection directly. Notifications are dispatched by
 * pumping the loop, so a test acts, pumps until a count is reached, then often pumps a little
 * longer to show that nothing extra comes. Clearing the recorded notes between steps keeps the
 * counts relative to the step under test.
 */
#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Passed to Select and also used as the recorder's filter, so unrelated messages cannot disturb
// the counts.
constexpr std::uint32_t kMsg = WM_SOCKET_NOTIFY;

// One notification unpacked: the descriptor travels in wparam, the event and its error are both
// packed into lparam.
struct Note {
  std::uintptr_t socket;
  unsigned event;
  int error;
};

class NoteRecorder : public MessageTarget {
 public:
  void OnMessage(const Message& m) override {
    if (m.message == kMsg)
      notes.push_back({m.wparam, SelectEvent(m.lparam), SelectError(m.lparam)});
  }
  int Count(unsigned event) const {
    int n = 0;
    for (const Note& note : notes) n += note.event == event ? 1 : 0;
    return n;
  }
  std::vector<Note> notes;
};

// A loopback listener on a free port.
class Listener {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname then overwrites the address with the
  // one really bound. The checks are EXPECT because googletest's ASSERT macros cannot be used in a
  // constructor.
  Listener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(m_fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(m_fd); }
  // Blocks until a connection is queued, so call it only once a connect has been started.
  int Accept() { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  std::uint16_t port = 0;

 private:
  int m_fd = -1;
};

class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { m_hwnd = m_loop.AddTarget(&m_notes); }
  // The socket goes before its target, so it cannot notify a handle that is already removed. The
  // last pump clears leftovers from the loop, which is shared with the following tests.
  void TearDown() override {
    m_socket.reset();
    if (m_peer >= 0) ::close(m_peer);
    m_loop.RemoveTarget(m_hwnd);
    m_loop.PumpPending();
  }

  // Dispatches until `done` holds or two seconds have passed.
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      m_loop.PumpPending();
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked once more, so a condition met by the very last round still counts.
    return done();
  }
  // Dispatches for a short while, for checking that nothing more arrives.
  void PumpFor(int ms) {
    for (int i = 0; i < ms; ++i) {
      m_loop.PumpPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Leaves both ends connected and the connect and write notes recorded. The notes must hold no
  // FD_WRITE beforehand, since the wait is for a count of exactly one. Select comes before Connect
  // so that the outcome of the connect is already being watched.
  void ConnectToListener() {
    m_socket = AsyncSocket::Create(nullptr);
    ASSERT_TRUE(m_socket);
    ASSERT_TRUE(m_socket->Select(m_hwnd, kMsg, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE));
    int rc = m_socket->Connect(Listener::Loopback(m_listener.port));
    if (rc != 0) {
      ASSERT_EQ(m_socket->last_error(), WSAEWOULDBLOCK);
    }
    // The kernel completes the handshake into the listener's queue, so this returns although the
    // loop has not been pumped yet.
    m_peer = m_listener.Accept();
    ASSERT_GE(m_peer, 0);
    ASSERT_TRUE(PumpUntil([&] { return m_notes.Count(FD_WRITE) == 1; }));
  }

  EventLoop& m_loop = EventLoop::Get();
  NoteRecorder m_notes;
  WindowHandle m_hwnd = kNoWindow;
  Listener m_listener;
  std::unique_ptr<AsyncSocket> m_socket;
  // Set to -1 when there is no peer or the test has closed it, which keeps TearDown from closing a
  // number twice.
  int m_peer = -1;
};

TEST_F(AsyncSocketTest, ConnectIsReportedOnceThenWritable) {
  ConnectToListener();
  PumpFor(20);
  // Still two notes after the extra 20 ms: neither event repeats while the socket stays connected
  // and writable.
  ASSERT_EQ(m_notes.notes.size(), 2u);
  EXPECT_EQ(m_notes.notes[0].event, FD_CONNECT);
  EXPECT_EQ(m_notes.notes[0].error, 0);
  EXPECT_EQ(m_notes.notes[0].socket, static_cast<std::uintptr_t>(m_socket->fd()));
  EXPECT_EQ(m_notes.notes[1].event, FD_WRITE);
}

TEST_F(AsyncSocketTest, RefusedConnectCarriesTheWindowsCode) {
  std::uint16_t closed_port = 0;
  {
    // Closed at the end of the block, which leaves a port number that was just valid and now has
    // no listener.
    Listener gone;
    closed_port = gone.port;
  }
  m_socket = AsyncSocket::Create(nullptr);
  ASSERT_TRUE(m_socket->Select(m_hwnd, kMsg, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE));
  // A loopback refusal may come back from Connect itself or later as a notification; both are
  // accepted, with the same code.
  if (m_socket->Connect(Listener::Loopback(closed_port)) == -1 &&
      m_socket->last_error() != WSAEWOULDBLOCK) {
    EXPECT_EQ(m_socket->last_error(), WSAECONNREFUSED);  // refused at once
    return;
  }
  ASSERT_TRUE(PumpUntil([&] { return !m_notes.notes.empty(); }));
  PumpFor(20);
  // A failed connect yields the single FD_CONNECT and no FD_WRITE after it.
  ASSERT_EQ(m_notes.notes.size(), 1u);
  EXPECT_EQ(m_notes.notes[0].event, FD_CONNECT);
  EXPECT_EQ(m_notes.notes[0].error, WSAECONNREFUSED);
}

TEST_F(AsyncSocketTest, SeveralAddressesAreTriedInTurnUntilOneAnswers) {
  // Nothing listens on 127.0.0.2 at the listener's port: refused. A
  // listener whose queue is full drops the handshake: the attempt times out.
  sockaddr_in refusing = Listener::Loopback(m_listener.port);
  ::inet_pton(AF_INET, "127.0.0.2", &refusing.sin_addr);
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in silent = Listener::Loopback(0);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&silent), sizeof silent), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t length = sizeof silent;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&silent), &length);
  // With a backlog of 0 Linux still queues one connection. The filler takes that place and is
  // never accepted, so later handshakes to this port go unanswered.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&silent), sizeof silent), 0);
  const sockaddr_in serving = Listener::Loopback(m_listener.port);

  struct Case {
    const char* what;
    std::vector<sockaddr_in> addresses;
  } cases[] = {
      {"refused, then serving", {refusing, serving}},
      {"silent, refused, then serving", {silent, refusing, serving}},
  };
  for (const Case& c : cases) {
    m_notes.notes.clear();
    m_socket = AsyncSocket::Create(nullptr);
    ASSERT_TRUE(m_socket->Select(m_hwnd, kMsg, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE));
    // The 300 ms limit gets past the silent address well within the two seconds that PumpUntil
    // allows.
    int rc = m_socket->Connect(c.addresses, std::chrono::milliseconds(300));
    if (rc != 0) {
      EXPECT_EQ(m_socket->last_error(), WSAEWOULDBLOCK) << c.what;
    }
    ASSERT_TRUE(PumpUntil([&] { return m_notes.Count(FD_CONNECT) > 0; })) << c.what;
    PumpFor(20);
    // The addresses that failed on the way must not show up as connect notifications of their own.
    EXPECT_EQ(m_notes.Count(FD_CONNECT), 1) << c.what;
    EXPECT_EQ(m_notes.notes[0].error, 0) << c.what;
    // Whichever attempt succeeded, the note has to name the descriptor the socket holds
    // afterwards.
    EXPECT_EQ(m_notes.notes[0].socket, static_cast<std::uintptr_t>(m_socket->fd())) << c.what;
    int peer = m_listener.Accept();
    ASSERT_GE(peer, 0) << c.what;
    // A byte sent through shows that the connection is usable and that the FD_READ selection
    // survived the failed attempts.
    EXPECT_EQ(::send(peer, "x", 1, 0), 1);
    ASSERT_TRUE(PumpUntil([&] { return m_notes.Count(FD_READ) == 1; })) << c.what;
    char byte = 0;
    EXPECT_EQ(m_socket->Recv(&byte, 1), 1) << c.what;
    ::close(peer);
  }
  // Every address failing: one FD_CONNECT with the last one's error.
  m_notes.notes.clear();
  m_socket = AsyncSocket::Create(nullptr);
  ASSERT_TRUE(m_socket->Select(m_hwnd, kMsg, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE));
  // The refusing address comes last, so the expected code is the refusal and not the timeout of
  // the silent one before it.
  const sockaddr_in none[] = {silent, refusing};
  if (m_socket->Connect(none, std::chrono::milliseconds(200)) == -1 &&
      m_socket->last_error() != WSAEWOULDBLOCK) {
    EXPECT_EQ(m_socket->last_error(), WSAECONNREFUSED);
  } else {
    ASSERT_TRUE(PumpUntil([&] { return m_notes.Count(FD_CONNECT) > 0; }));
    PumpFor(20);
    ASSERT_EQ(m_notes.notes.size(), 1u);
    EXPECT_EQ(m_notes.notes[0].error, WSAECONNREFUSED);
  }
  ::close(filler);
  ::close(full);
}

// A read notification is re-armed by a receive, not by new data. Here 10 + 3 bytes arrive under
// one notification; receiving 4 leaves 9 and brings the second; receiving those 9 empties the
// socket and brings none.
TEST_F(AsyncSocketTest, OneReadNotificationPerReceive) {
  ConnectToListener();
  m_notes.notes.clear();
  ASSERT_EQ(::write(m_peer, "0123456789", 10), 10);
  ASSERT_TRUE(PumpUntil([&] { return m_notes.Count(FD_READ) == 1; }));
  ASSERT_EQ(::write(m_peer, "abc", 3), 3);
  PumpFor(30);
  EXPECT_EQ(m_notes.Count(FD_READ), 1);  // no new notification before a receive

  char buffer[64];
  EXPECT_EQ(m_socket->Recv(buffer, 4), 4);
  ASSERT_TRUE(PumpUntil([&] { return m_notes.Count(FD_READ) == 2; }));  // data remains
  EXPECT_EQ(m_socket->Recv(buffer, sizeof buffer), 9);
  PumpFor(30);
  EXPECT_EQ(m_notes.Count(FD_READ), 2);  // drained: nothing more
  // An empty but open connection gives -1 with WSAEWOULDBLOCK; a return of 0 would mean that the
  // peer had closed.
  EXPECT_EQ(m_socket->Recv(buffer, sizeof buffer), -1);
  EXPECT_EQ(m_socket->last_error(), WSAEWOULDBLOCK);
  EXPECT_EQ(m_notes.Count(FD_CLOSE), 0);
}

// A socketpair end taken over behaves as a connected socket: it receives
// without blocking, sends, and notifies only once selected.
TEST_F(AsyncSocketTest, AdoptedDescriptorIsAConnectedSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd peer(fds[1]);
  // Ownership of the descriptor moves into the socket, while the test keeps the other end in its
  // own UniqueFd.
  auto socket = AsyncSocket::Adopt(UniqueFd(fds[0]));
  char buffer[16];
  // The pair was created in blocking mode, so this would hang if adopting did not make receives
  // non-blocking.
  EXPECT_EQ(socket->Recv(buffer, sizeof buffer), -1);
  EXPECT_EQ(socket->last_error(), WSAEWOULDBLOCK);
  ASSERT_EQ(::write(peer.get(), "hello", 5), 5);
  PumpFor(30);
  EXPECT_TRUE(m_notes.notes.empty());
  // The five bytes arrived before this call, and selecting must still report them.
  ASSERT_TRUE(socket->Select(m_hwnd, kMsg, FD_READ | FD_CLOSE));
  ASSERT_TRUE(PumpUntil([&] { return m_notes.Count(FD_READ) == 1; }));
  EXPECT_EQ(socket->Recv(buffer, sizeof buffer), 5);
  EXPECT_EQ(socket->Send("ok", 2), 2);
  EXPECT_EQ(::read(peer.get(), buffer, sizeof buffer), 2);
}

TEST_F(AsyncSocketTest, CloseFollowsTheLastByteAndComesOnce) {
  struct Case {
    bool reset;
    int error;
  };
  for (Case c : {Case{false, 0}, Case{true, WSAECONNRESET}}) {
    SCOPED_TRACE(c.reset ? "reset" : "orderly close");
    m_notes.notes.clear();
    ConnectToListener();
    m_notes.notes.clear();
    if (c.reset) {
      // Lingering with a zero timeout makes close send a reset instead of an orderly end of
      // stream.
      linger off{1, 0};
      ::setsockopt(m_peer, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    } else {
      ASSERT_EQ(::write(m_peer, "xyz", 3), 3);
    }
    ::close(m_peer);
    m_peer = -1;
    if (!c.reset) {
      // The three bytes and the end of stream are both waiting, yet FD_CLOSE is held back until
      // the receive below has taken the data.
      ASSERT_TRUE(PumpUntil([&] { return m_notes.Count(FD_READ) == 1; }));
      PumpFor(20);
      EXPECT_EQ(m_notes.Count(FD_CLOSE), 0);  // data first
      char buffer[8];
      EXPECT_EQ(m_socket->Recv(buffer, sizeof buffer), 3);
    }
    ASSERT_TRUE(PumpUntil([&] { return m_notes.Count(FD_CLOSE) == 1; }));
    PumpFor(20);
    EXPECT_EQ(m_notes.Count(FD_CLOSE), 1);
    EXPECT_EQ(m_notes.notes.back().event, FD_CLOSE);
    EXPECT_EQ(m_notes.notes.back().error, c.error);
  }
}

// Fills the connection until a send would block, then checks that the single FD_WRITE comes only
// after the peer has made room.
TEST_F(AsyncSocketTest, BlockedSendIsFollowedByOneWriteNotification) {
  ConnectToListener();
  m_notes.notes.clear();
  std::vector<char> chunk(1 << 16, 'x');
  long sent = 0;
  int sends = 0;
  for (; sends < 10000; ++sends) {  // bounded: the buffers fill long before
    long n = m_socket->Send(chunk.data(), chunk.size());
    if (n < 0) break;
    // A send may take only part of the chunk, so the accepted bytes are summed for the drain loop.
    sent += n;
  }
  ASSERT_EQ(m_socket->last_error(), WSAEWOULDBLOCK);
  PumpFor(20);
  EXPECT_EQ(m_notes.Count(FD_WRITE), 0);
  std::vector<char> sink(1 << 16);
  // Stops at exactly the bytes sent: the peer is a blocking descriptor, and one read more would
  // wait for ever.
  for (long drained = 0; drained < sent;) {
    ssize_t n = ::read(m_peer, sink.data(), sink.size());
    ASSERT_GT(n, 0);
    drained += n;
  }
  ASSERT_TRUE(PumpUntil([&] { return m_notes.Count(FD_WRITE) == 1; }));
  PumpFor(20);
  EXPECT_EQ(m_notes.Count(FD_WRITE), 1);
}

TEST_F(AsyncSocketTest, NotificationsNeedATarget) {
  m_socket = AsyncSocket::Create(nullptr);
  // Without a target Select fails at once and sets last_error, instead of accepting a selection
  // nobody could receive.
  EXPECT_FALSE(m_socket->Select(kNoWindow, kMsg, FD_READ));
  EXPECT_EQ(m_socket->last_error(), WSAEINVAL);
}

TEST(WsaErrorTest, MapsErrnoToWindowsCodes) {
  EXPECT_EQ(WsaErrorFromErrno(ECONNREFUSED), WSAECONNREFUSED);
  // EINPROGRESS from a connect and EAGAIN from a transfer share one Windows code, so callers test
  // for WSAEWOULDBLOCK in both cases.
  EXPECT_EQ(WsaErrorFromErrno(EINPROGRESS), WSAEWOULDBLOCK);
  EXPECT_EQ(WsaErrorFromErrno(EAGAIN), WSAEWOULDBLOCK);
  EXPECT_EQ(WsaErrorFromErrno(ECONNRESET), WSAECONNRESET);
  EXPECT_EQ(WsaErrorFromErrno(ETIMEDOUT), WSAETIMEDOUT);
  EXPECT_EQ(WsaErrorFromErrno(ENOMEM), ENOMEM);  // no counterpart: as it is
}

}  // namespace
}  // namespace platform
