// The link to one drone: the sockets and threads of one connection (docs/dev/link.md). Every
// thread belongs to the link and is joined by stop_all_task() (or the destructor); no thread
// holds the GIL, and nothing here includes Python.
#pragma once

#include <array>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvik/config/config.hpp"
#include "tarvik/core/fork_epoch.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/core/timeout.hpp"
#include "tarvik/core/types.hpp"
#include "tarvik/core/value.hpp"
#include "tarvik/logging/journal/message_journal.hpp"
#include "tarvik/orvo/intake/link_drone.hpp"
#include "tarvik/orvo/intake/mavanalyzer.hpp"
#include "tarvik/orvo/tasks/task_link.hpp"
#include "tarvik/system/controllers/buffer.hpp"
#include "tarvik/system/link/command.hpp"
#include "tarvik/system/link/connect_call.hpp"
#include "tarvik/system/event/event.hpp"
#include "tarvik/system/guardian/guardian.hpp"
#include "tarvik/system/net/host_lookup.hpp"
#include "tarvik/system/net/net.hpp"
#include "tarvik/system/link/status_port.hpp"
#include "tarvik/video/runtime.hpp"

namespace tarvik::system {

// What became of one command frame.
enum class SendResult {
  sent,       // handed to a socket
  skipped,    // nothing to send (no frame, or a broadcast request)
  no_socket,  // no TCP connection ("clinet_socket is None")
  failed,     // the send failed, or the protocol is unknown; a line says why
  lost,       // the link was lost: refused, nothing sent
  still,      // a command that starts motion on a link left still for good: refused, nothing sent
  halted,     // a command that starts motion, its call begun before a LAND or stop sent since: refused
};
inline bool send_failed(SendResult r) noexcept {
  return r == SendResult::no_socket || r == SendResult::failed || r == SendResult::lost || r == SendResult::still ||
         r == SendResult::halted;
}
// What a `halted` refusal raises (a RuntimeError of the sending call).
inline constexpr const char* kHaltedMoveError =
    "Not sent: the drone was told to land or stop after this command's call began (a later call moves it)";

struct LinkSettings {
  std::string server_ip;  // the drone's address; empty: config.network.drone_ip
  config::DroneConfig config;
  std::shared_ptr<logging::MessageJournal> journal;  // received messages; null: none
  // This host's component id as known when the link is made; nullopt: the one a connect on
  // this thread set (orvo::LinkBindClientScope), else the process-wide value now. The link learns its own from its drone's broadcast status while it is unknown (255).
  std::optional<std::int64_t> bind_client;
  // Bytes a receive buffer may hold before the link stops reading into it (a reader that falls
  // behind): further datagrams are dropped, the TCP connection is read only as it drains.
  std::size_t backlog_limit = 4u << 20;
  // The drone's address as looked up already (the caller's wait could be left); nullopt: looked
  // up here.
  std::optional<net::HostAddress> drone_host;
};

// How long the video viewer waits for data (30 s); tests shorten it. nullopt: the default.
void set_viewer_timeout(std::optional<double> seconds);

class TaskController final : public orvo::TaskLink {
 public:
  // Opens the link: follows the status port, starts the TCP receive thread and the UDP analysis thread, and,
  // when commands go by UDP, creates the UDP command socket. Does not wait for the drone.
  explicit TaskController(LinkSettings settings);
  ~TaskController();
  TaskController(const TaskController&) = delete;
  TaskController& operator=(const TaskController&) = delete;

  // The lines of the TCP connection's making kept for the connect call that made the link (inside
  // a ConnectCallScope), to be said on its thread in order; `last`: the call stops taking them,
  // later ones are the library's (the line thread). A link made outside a scope keeps none.
  std::vector<std::string> take_connect_lines(bool last);
  // Why the TCP connection could not be made, once it failed: `kind` "os" (`code` an errno),
  // "resolve" (`code` getaddrinfo's), "timeout" or "other"; `text` as the line said it.
  struct ConnectFailure {
    std::string kind;
    int code = 0;
    std::string text;
  };
  std::optional<ConnectFailure> connect_failure() const;

  const std::string& server_ip() const noexcept { return server_ip_; }
  const config::DroneConfig& config() const noexcept { return config_; }
  // True until stop_all_task().
  bool running() const noexcept { return running_.load(); }
  // The drone ended the TCP connection (or it failed) after it was made: the link sends no
  // more commands (refused before they are sent) and every reply wait ends at once; the
  // heartbeat stops, and the drone is left still over the stick path (stop_motion), which
  // ends every stick loop. A new connection is a new link.
  // In a forked child the parent's link reads lost too.
  bool link_lost() const noexcept { return link_lost_.load() || inherited(); }
  // True in a process forked from the one that made the link: the link is the parent's (its
  // threads are not here, its sockets are shared). It sends nothing, and stopping it only marks
  // it stopped: nothing is shut down, signalled or joined, and it must never be destroyed here.
  bool inherited() const noexcept { return forked_since(epoch_); }

  const std::shared_ptr<Event>& event() const noexcept { return event_; }
  // The link's own drone: its id and component id learned from its reports, and its latest
  // data. Every reader on the link's behalf reads this, never the process-wide values.
  const std::shared_ptr<orvo::LinkDrone>& drone() const noexcept { return drone_; }
  // The receive buffers of the TCP stream and of the datagrams.
  const std::shared_ptr<Buffer>& tcp_buffer() const noexcept { return tcp_buffer_; }
  const std::shared_ptr<Buffer>& udp_buffer() const noexcept { return udp_buffer_; }
  const std::shared_ptr<logging::MessageJournal>& journal() const noexcept { return journal_; }
  // The frame readers over the two buffers: the TCP receive thread steps its own, the UDP
  // analysis thread the datagrams'.
  const std::shared_ptr<orvo::MavAnalyzer>& tcp_reader() const noexcept { return tcp_reader_; }
  const std::shared_ptr<orvo::MavAnalyzer>& udp_reader() const noexcept { return udp_reader_; }

  // --- commands ----------------------------------------------------------------------------

  // Encodes the command (orvo::encode_command: its errors reach the caller, nothing is sent)
  // and sends it (send_command_frame); with `broadcast` the frame is built but not sent.
  SendResult encode_and_send(const Command& cmd, bool broadcast = false);
  // The one way a command's frame goes out: once the link was left still for good
  // (motion_stopped()), a command that starts motion (orvo::starts_motion) is refused (`still`,
  // no line); any other goes on to send_frame. LAND is sent as halt_motion() halts (the stick
  // loops running then end and the sticks are centred first), under the stick lock; a command
  // that starts motion is sent under that lock too, and refused (`halted`) when a LAND or a stop
  // went out after `place`, its call's place in the order of calls (core/call_order.hpp; none:
  // the calling thread's call). So no moving frame follows LAND unless its call was made after it.
  SendResult send_command_frame(SysCommand command, std::span<const std::uint8_t> frame,
                                std::optional<std::uint64_t> place = std::nullopt);
  // Sends one command frame over the transport `command_protocol` names: by UDP to the drone's
  // command port (falling back to TCP when there is no UDP socket or the send fails), or over
  // the TCP connection. An empty frame is skipped; a lost link refuses it (`lost`).
  SendResult send_frame(std::span<const std::uint8_t> frame);

  // Arms a wait for the next reply of `kind` (arm it before sending the command it answers).
  // A refused time-out (negative, NaN) prints "set timeout error" and gives an unarmed wait.
  SignalWait arm_state(SysState kind, Seconds timeout);
  // Waits on an armed wait until `until` (nullopt: until it ends). True when the wait is over:
  // `out` holds the reply's data, or nothing at the time-out or once the link has stopped or
  // was lost.
  bool wait_state_until(SignalWait& wait, std::optional<WaitClock::time_point> until, std::optional<SignalData>& out);
  // arm_state + wait_state_until: the reply, or nothing.
  std::optional<SignalData> wait_state(SysState kind, Seconds timeout);

  // Creates the UDP command socket unless it exists ("UDP command socket initialized for ..."
  // or "Failed to initialize UDP command socket: ..."); true when it exists afterwards. A
  // stopped link creates none.
  bool init_udp_command_socket();

  // --- tasks -------------------------------------------------------------------------------

  // The task layer's view (orvo::TaskLink): a task runs on the caller's thread with
  // orvo::run_task(task, data, link). Sends report failure as false; reply waits and holds
  // end at once, empty, when the link stops.
  // A `halted` refusal raises RuntimeError (kHaltedMoveError).
  bool send_command(const Command& cmd) override;
  SignalQueue arm_replies(SysState kind) override { return event_->subscribe(kind); }
  bool next_reply(SignalQueue& replies, WaitClock::time_point until, std::optional<SignalData>& out) override;
  orvo::ReplyWatch watch_replies(SignalQueue& replies, std::function<void()> wake) override;
  bool has_reply_watch() const override { return true; }
  bool poll_reply(SignalQueue& replies, std::optional<SignalData>& out) override;
  bool hold_until(WaitClock::time_point until) override { return !pause_until(until); }

  // Runs `work` on a thread of the link: once, or again and again while the link runs (the
  // run in progress finishes first), `pause_s` apart. An error that escapes `work` is printed
  // as one line and ends that thread.
  void start_task_thread(std::function<void()> work, bool repeat, double pause_s = 0);

  // --- heartbeat and manual control --------------------------------------------------------

  // Starts the heartbeat thread: one APP_HEARTBEAT with the application mode per second to
  // a.b.c.255 of the drone's address a.b.c.d, on the command port, until the stop or the loss
  // of the link. Does nothing while one runs, or once the link is lost.
  void start_heartbeat();
  bool heartbeat_running() const noexcept { return heartbeat_thread_.running(); }
  bool heartbeat_started() const noexcept { return heartbeat_started_.load(); }
  std::int64_t app_mode() const noexcept { return app_mode_.load(); }
  void set_app_mode(std::int64_t mode) noexcept { app_mode_.store(mode); }
  // One APP_HEARTBEAT (sequence 0) to the drone's command port; false with a printed line
  // when it could not be sent.
  bool send_app_heartbeat(const Value& user_mode = Value(1));
  // One MANUAL_CONTROL (sequence 0) to the drone's command port. Each axis is truncated
  // toward zero and limited to -1000..1000 (infinities too); a NaN axis is a ValueError and
  // nothing is sent. A target or buttons value that does not fit prints and gives false.
  // A neutral frame that ends a flood of moving ones (see stop_motion()) goes out again 50 and
  // 250 ms later before the call returns.
  // False for moving sticks once motion_stopped() or loop_halted(). A stopped link sends nothing: its sockets
  // are closed and no command socket is made anew.
  bool send_manual_control(double x, double y, double z, double r, const Value& target = Value(0),
                           const Value& buttons = Value(0));

  // --- motion ------------------------------------------------------------------------------

  // A loop that streams sticks (manual flight, the flight controller) runs between
  // begin_motion() and end_motion() on one thread, and ends at its next step once
  // motion_stopped() or loop_halted().
  void begin_motion();
  void end_motion() noexcept;
  // The calling thread's innermost loop on this link calls into the program's code (a frame
  // callback, an overriding method) and comes back from it; a loop there ends only when that
  // code returns, so wait_motion_ended() does not wait for it.
  void enter_user_code();
  void leave_user_code() noexcept;
  bool motion_stopped() const noexcept { return motion_stopped_.load(); }
  // Whether a LAND or stop went out since the calling thread's innermost loop on this link began
  // (since its call was made; without a loop, since the thread's call was made): its moving
  // frames are refused from then on (the loop ends; a later loop or call flies).
  bool loop_halted() const noexcept;
  // Waits until every stick loop has ended or is inside the program's code, or `until`; true
  // when none runs its own step.
  bool wait_motion_ended(WaitClock::time_point until);
  // A loop's pause between its steps (on the loop's thread): waits until the loop is to end (the
  // link left the drone still, halted the loop or was lost) or `until`; true when it is to end.
  // `watch_stop`: false for a loop that began on a link already left still, which that does not end.
  bool wait_loop_ends(WaitClock::time_point until, bool watch_stop);
  // The stick loops running now, and of those the ones inside the program's code.
  std::pair<int, int> motion_loops_now();
  // Leaves the drone still, for good: when a loop runs or the last stick frame moved, the
  // neutral frame goes out now, twice, 5 ms apart (after a flood of stick frames twice more,
  // 50 and 250 ms later); afterwards only neutral frames are sent, every loop ends and no
  // command that starts motion goes out (landing, hovering and the rest still do).
  // False when a neutral frame was needed and could not be sent.
  bool stop_motion();
  // Stops what moves now, latching nothing: the neutral frame as stop_motion() sends it, and
  // every loop running now ends (its moving frames refused); commands and later loops fly.
  bool halt_motion();
  // Whether a LAND or a stop went out after `place` (a call's place in the order of calls).
  bool halted_since(std::uint64_t place) const noexcept { return place < halted_at_.load(); }

  // --- video viewer ------------------------------------------------------------------------

  // Starts the video viewer (run_viewer) on a thread of the link named "UDP_RECIVE_THREAD" and
  // returns at once; every call starts another. The link's stop ends every viewer at once
  // (also one waiting for data) and joins it. `runtime` (the loaded video runtime, which
  // lives to the end of the process) runs the viewer.
  void start_viewer(video::Runtime& runtime);
  // The viewer on the calling thread, returning when it has ended: drone id (1 until the
  // drone has told it), port rtp_base_port + 2 x id, the stream from the drone's address
  // shown in the window "Video". `interrupted` (optional, polled) ends it quietly.
  void run_viewer(video::Runtime& runtime, std::function<bool()> interrupted = {});
  // The viewer thread started last (null before the first), and the viewers still running.
  std::shared_ptr<const OwnedThread> latest_viewer() const;
  std::size_t viewers_running() const;

  // --- shutdown ----------------------------------------------------------------------------

  // Stops the link: leaves the drone still (stop_motion), clears the run flag, closes the
  // journal, stops the readers, wakes and joins every thread of the link (task threads after
  // their current run) and closes the sockets. Safe to call again and from any thread, one of
  // the link's own included.
  void stop_all_task();
  // As stop_all_task(), but waits for the link's threads only until `until` (for the process's
  // end: a thread held there for good never ends, and the process goes without it). True when
  // every thread ended and was joined.
  bool stop_all_task_until(WaitClock::time_point until);

  // --- state, for tests and diagnostics ----------------------------------------------------

  struct SocketView {
    std::shared_ptr<net::Socket> socket;  // null: not created
    explicit operator bool() const noexcept { return socket != nullptr; }
  };
  SocketView tcp_socket() const { return view(tcp_socket_); }
  SocketView udp_receive_socket() const { return view(udp_receive_socket_); }
  SocketView udp_command_socket() const { return view(udp_command_socket_); }
  SocketView heartbeat_socket() const { return view(heartbeat_socket_); }

  // The configured status port, once the UDP thread has started (kept when another was bound).
  std::optional<std::uint16_t> listen_port() const;
  // The port the status socket was given: the configured one, or the system's choice when that
  // one was in use. Kept after the socket is closed.
  std::optional<std::uint16_t> bound_status_port() const;
  // The link still follows its drone on the shared status port, whose receive thread runs.
  bool udp_receiving() const;
  // The heartbeat's destination, once its thread has started.
  std::optional<net::Endpoint> heartbeat_destination() const;

  enum class ThreadId { udp_receive, tcp_receive, tcp_analysis, udp_analysis, heartbeat };
  const OwnedThread& thread(ThreadId id) const noexcept;
  // Task threads still running.
  std::size_t task_threads_running() const;

  struct Counters {
    std::uint64_t tcp_bytes = 0;
    std::uint64_t udp_datagrams = 0;       // taken from the drone
    std::uint64_t udp_bytes = 0;
    std::uint64_t foreign_datagrams = 0;   // from another address: dropped unread
    std::uint64_t backlog_drops = 0;       // datagrams dropped while the udp buffer was full
    std::uint64_t heartbeats = 0;
    std::uint64_t journal_unnamed = 0;     // journal records written before the drone told its id
  };
  Counters counters() const noexcept;

 private:
  // Follows the drone's address on the process's status port (acquired, or shared).
  void join_status_port();
  void leave_status_port();
  // The receive thread's wait on the stream (an epoll set: the socket and a kick), from which a
  // reading call takes the socket while it reads, so the drone's answer wakes only the call.
  class StreamWatch;
  // The receive thread: connects `sock` (made with `watch` by the constructor) and reads it.
  void tcp_receive(std::shared_ptr<net::Socket> sock, std::shared_ptr<StreamWatch> watch);
  // Hands on every whole frame the TCP buffer holds now (tcp_read_mutex_ held).
  void read_tcp_frames();
  // A call waiting for a reply reads the stream itself while no other thread does: until
  // `until`, or until `taken()` (which looks for the reply without waiting) is true. False when
  // it could not (the receive thread or another call reads, no connection, the stream ended):
  // the call waits for the reply on the hub then.
  template <class Taken>
  bool lead_tcp_read(WaitClock::time_point until, Taken&& taken);
  // The receive thread waits while a call reads the stream.
  void park_while_led();
  void observe_journal(const std::shared_ptr<orvo::MavAnalyzer>& reader);
  void lose_link();
  // Calls every reply watch's wake (the link stopped or was lost).
  void wake_reply_watches();
  void heartbeat_run(const std::shared_ptr<net::Socket>& sock);
  SocketView view(const std::shared_ptr<net::Socket>& member) const;
  bool send_own_frame(std::string_view message, std::vector<Value> fields, std::string_view missing,
                      std::string_view failed);
  void start_analysis(OwnedThread& thread, const char* name, const std::shared_ptr<orvo::MavAnalyzer>& reader);
  std::shared_ptr<net::Socket> command_socket();
  SendResult send_tcp(std::span<const std::uint8_t> frame);
  net::Endpoint command_destination();
  // Puts a new socket in `member`; closed at once when the link has stopped meanwhile.
  void publish(std::shared_ptr<net::Socket>& member, const std::shared_ptr<net::Socket>& sock);
  // Pauses until `until`; false when the link stopped first.
  bool pause_until(WaitClock::time_point until);
  double send_timeout_s() const noexcept;
  // The stop; waits for the threads until `until` (nullopt: joins them whatever it takes).
  bool stop_threads(std::optional<WaitClock::time_point> until);
  bool keep_running(const OwnedThread& t) const noexcept { return running_.load() && !t.stop_requested(); }
  static void reap(std::list<std::shared_ptr<OwnedThread>>& threads);
  std::size_t count_running(const std::list<std::shared_ptr<OwnedThread>>& threads) const;

  const config::DroneConfig config_;
  const std::string server_ip_;
  // The drone's IPv4 address, resolved once as the link is made: every datagram is matched, and
  // every destination derived, by it. Without one (a name that does not resolve) `error` and
  // `code` (getaddrinfo's) say why, and the link hears and reaches nothing.
  const net::HostAddress drone_host_;
  const std::size_t backlog_limit_;
  const std::uint64_t epoch_ = process_epoch();
  std::atomic<bool> running_{true};
  mutable std::mutex connect_lines_mutex_;  // a leaf: no line is said under it
  bool connect_lines_kept_ = false;
  std::vector<std::string> connect_lines_;
  std::optional<ConnectFailure> connect_failure_;  // under connect_lines_mutex_
  // A line of the TCP connection's making: kept for the connect call, else the library's.
  void say_connect_line(std::string line);
  std::atomic<bool> link_lost_{false};
  std::mutex stop_mutex_;  // with stop_cv_: the heartbeat's pause ends at the stop
  std::condition_variable stop_cv_;

  const std::shared_ptr<Event> event_ = std::make_shared<Event>();
  const std::shared_ptr<logging::MessageJournal> journal_;
  const std::shared_ptr<logging::LinkJournal> link_journal_;  // over journal_; null: none
  const std::shared_ptr<orvo::LinkDrone> drone_;
  const std::shared_ptr<Buffer> tcp_buffer_ = std::make_shared<Buffer>();
  const std::shared_ptr<Buffer> udp_buffer_ = std::make_shared<Buffer>();
  const std::shared_ptr<orvo::MavAnalyzer> tcp_reader_;
  const std::shared_ptr<orvo::MavAnalyzer> udp_reader_;
  // Reading the TCP stream: the receive thread, or a call waiting for its reply (which reads the
  // reply itself, so no other thread stands between the drone's answer and the call). One at a
  // time under tcp_read_mutex_, which the reader's turn passes with.
  std::optional<orvo::FrameReader::Hold> tcp_turn_;
  std::mutex tcp_read_mutex_;
  struct TcpLead {  // shared with the hub's delivery hook, which may outlive the link
    std::atomic<std::thread::id> leader{};  // the call reading the stream now, else none
    std::mutex socket_mutex;
    std::shared_ptr<net::Socket> socket;  // the connected stream (socket_mutex)
  };
  const std::shared_ptr<TcpLead> lead_ = std::make_shared<TcpLead>();
  std::mutex watch_mutex_;  // guards watch_
  std::shared_ptr<StreamWatch> watch_;
  std::shared_ptr<StreamWatch> stream_watch();
  std::mutex park_mutex_;  // with park_cv_: the end of a call's reading (leader cleared under it)
  std::condition_variable park_cv_;
  std::atomic<bool> tcp_ended_{false};  // the stream ended or failed: only the receive thread reads it
  std::atomic<std::int64_t> app_mode_{2};
  std::mutex reply_watches_mutex_;  // never held while a wake runs
  std::uint64_t reply_watch_ids_ = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::function<void()>>>> reply_watches_;
  std::mutex sticks_mutex_;  // one stick frame at a time: none may overtake stop_motion()'s
  bool sticks_moved_ = false;  // the last stick frame sent was not neutral (sticks_mutex_)
  // When the last stick frames went out (a ring, sticks_mutex_): a sender far faster than any
  // drone reads fills the drone's socket buffer, where the kernel drops stop_motion()'s frames
  // with the rest, so stop_motion() sends the neutral frame again once the drone has caught up.
  std::array<WaitClock::time_point, 32> stick_times_{};
  std::size_t sticks_sent_ = 0;
  bool sticks_flooded(WaitClock::time_point now) const;
  void repeat_neutral_after_flood(const Value& target, const Value& buttons);  // sticks_mutex_ held
  // One MANUAL_CONTROL frame as send_own_frame sends it (sticks_mutex_ held).
  bool send_sticks(const Value& target, std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t r,
                   const Value& buttons);
  // The guardian's slot (see guardian.hpp): the socket and neutral frame, held from the first
  // moving frame, again when its ids change, marked moving while the last frame moved,
  // released before the sockets close (sticks_mutex_).
  guardian::Slot guard_;
  std::int64_t guard_component_ = -1;  // the component id of the held frame
  void guard_moving();  // sticks_mutex_ held
  std::atomic<bool> motion_stopped_{false};
  // The place of the last LAND or stop sent in the order of calls (0: none); set by halt_motion()
  // and stop_motion() (sticks_mutex_ held).
  std::atomic<std::uint64_t> halted_at_{0};
  bool halt_locked();  // halt_motion()'s work, sticks_mutex_ held
  bool centre_sticks();                  // sticks_mutex_ held: stop_motion()'s neutral frames
  void wake_loops();                     // the loops' pauses look again (wait_loop_ends)
  std::mutex loops_mutex_;  // with loops_cv_: the count of stick loops going to 0
  std::condition_variable loops_cv_;
  int motion_loops_ = 0;  // under loops_mutex_
  int loops_in_user_code_ = 0;  // under loops_mutex_: of motion_loops_, those inside the program's code

  std::mutex command_socket_create_;  // one creation of the UDP command socket at a time
  mutable std::mutex sockets_mutex_;  // guards the socket members and the destinations; never held
                                      // while printing or sending
  std::shared_ptr<net::Socket> tcp_socket_;      // once connected
  std::shared_ptr<net::Socket> tcp_connecting_;  // while connecting: closed by a stop
  std::shared_ptr<net::Socket> udp_receive_socket_;  // the status port's, shared
  std::shared_ptr<StatusPort> status_port_;  // until the stop
  std::uint64_t follow_id_ = 0;
  std::shared_ptr<net::Socket> udp_command_socket_;
  std::shared_ptr<net::Socket> heartbeat_socket_;
  std::optional<std::uint16_t> listen_port_;
  std::optional<std::uint16_t> bound_status_port_;
  std::optional<net::Endpoint> heartbeat_to_;

  std::atomic<std::uint64_t> tcp_bytes_{0}, udp_datagrams_{0}, udp_bytes_{0}, foreign_datagrams_{0}, backlog_drops_{0},
      heartbeats_{0};

  mutable std::mutex tasks_mutex_;
  std::list<std::shared_ptr<OwnedThread>> task_threads_;  // shared: a stop joins its copies
  std::list<std::shared_ptr<OwnedThread>> viewer_threads_;  // under tasks_mutex_ too
  std::shared_ptr<const OwnedThread> latest_viewer_;
  // Set by the stop: ends the viewers' waits for data at once.
  const std::shared_ptr<std::atomic<bool>> viewer_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex heartbeat_mutex_;  // serialises start_heartbeat(); taken before stop_mutex_
  std::atomic<bool> heartbeat_started_{false};

  // Declared last: joined before the members they use go away. The datagrams come from the
  // shared status port's thread; udp_receive_thread_ is never started.
  OwnedThread udp_receive_thread_;
  OwnedThread tcp_receive_thread_;
  OwnedThread udp_analysis_thread_;
  OwnedThread heartbeat_thread_;
};

}  // namespace tarvik::system
