#include "logging/logging.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/make_shared.hpp>
#include <fmt/format.h>

#include "base/byte_scan.h"
#include "base/fs.h"
#include "logging/rotated_file_collector.h"

namespace vorn_policy::logging {
namespace {

namespace blog = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace attrs = boost::log::attributes;
namespace keywords = boost::log::keywords;

using StderrSink = sinks::synchronous_sink<sinks::text_ostream_backend>;
using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;

constexpr std::array<std::string_view, 6> kLevelNames = {"trace", "debug",   "info",
                                                         "warning", "error", "fatal"};
constexpr std::array<int, 6> kSyslogPriority = {7, 7, 6, 4, 3, 2};

constexpr char kSyslogPrefixAttr[] = "SyslogPrefix";
constexpr char kServiceEventAttr[] = "ServiceEvent";

std::atomic<bool> g_initialized{false};
std::atomic<int> g_min_level{kLevelInfo};
std::atomic<int> g_flush_level{kLevelWarning};
boost::shared_ptr<StderrSink> g_stderr_sink;
boost::shared_ptr<FileSink> g_file_sink;
// What the file backend is handed with each line it gets straight from us;
// it asks nothing of it, but its interface takes one.
blog::record_view g_file_record;
std::mutex g_mutex;

ServiceEvent& ThreadContext() {
  thread_local ServiceEvent context;
  return context;
}

// The context fields in line order; `component` and `message` never come
// from the context.
constexpr std::array<std::string ServiceEvent::*, 10> kContextFields = {
    &ServiceEvent::request_id,  &ServiceEvent::module,      &ServiceEvent::action,
    &ServiceEvent::session_id,  &ServiceEvent::policy_id,   &ServiceEvent::event_id,
    &ServiceEvent::status_code, &ServiceEvent::error_code,  &ServiceEvent::errno_value,
    &ServiceEvent::duration_ms};

std::string* ContextFieldByKey(ServiceEvent& event, std::string_view key) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "request_id", "module",      "action",     "session_id", "policy_id",
      "event_id",   "status_code", "error_code", "errno",      "duration_ms"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return &(event.*kContextFields[i]);
  }
  return nullptr;
}

// The bytes that go into a quoted value as they are.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 256; ++byte) plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
  return plain;
}();

// The longest text `value` can take once quoted: two quotes and six bytes
// (a backslash, "u00" and two hex digits) for each byte.
constexpr std::size_t QuotedBound(std::string_view value) { return 2 + 6 * value.size(); }

char* Put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Copies the `size` (4 to 7) bytes at `in` when none needs an escape, as
// two four-byte pieces that overlap; most values (ids, names, codes) and
// the ends of longer ones are that short.
bool PutPlainShort(char*& out, const char* in, std::ptrdiff_t size) {
  std::uint32_t head;
  std::uint32_t tail;
  std::memcpy(&head, in, sizeof head);
  std::memcpy(&tail, in + size - 4, sizeof tail);
  if (base::AnyByteToEscape(head | (std::uint64_t{tail} << 32))) return false;
  std::memcpy(out, &head, sizeof head);
  std::memcpy(out + size - 4, &tail, sizeof tail);
  out += size;
  return true;
}

// Writes `value` quoted at `out`, which has room for QuotedBound(value)
// bytes. Plain bytes are taken eight at a time; only the bytes that need an
// escape are taken one by one.
char* PutQuoted(char* out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '"';
  const char* in = value.data();
  const char* const end = in + value.size();
  while (in != end) {
    while (end - in >= 8) {
      if (base::AnyByteToEscape(base::LoadWord(in))) break;
      std::memcpy(out, in, 8);
      out += 8;
      in += 8;
    }
    if (const std::ptrdiff_t rest = end - in; rest >= 4 && rest < 8 && PutPlainShort(out, in, rest)) break;
    // At most eight bytes, so that the words start again after an escape.
    for (const char* stop = in + std::min<std::ptrdiff_t>(end - in, 8); in != stop;) {
      const auto byte = static_cast<unsigned char>(*in++);
      if (kPlainBytes[byte]) {
        *out++ = static_cast<char>(byte);
        continue;
      }
      *out++ = '\\';
      switch (byte) {
        case '\t': *out++ = 't'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        default:
          out = Put(out, "u00");
          *out++ = kHex[byte >> 4];
          *out++ = kHex[byte & 0x0f];
      }
    }
  }
  *out++ = '"';
  return out;
}

// The line for `event`, whose unset context fields ("-") show the values of
// `context` instead; the event itself is never copied. The line is written
// into room for its longest form, which is then cut to what was written.
void AppendLogfmtLine(std::string& line, int level, const ServiceEvent& event, std::string_view timestamp,
                      const ServiceEvent& context) {
  if (level < kLevelTrace) level = kLevelTrace;
  if (level > kLevelFatal) level = kLevelFatal;
  const auto field = [&event, &context](std::string ServiceEvent::*member) -> std::string_view {
    const std::string& own = event.*member;
    return own == "-" ? context.*member : own;
  };
  struct Field {
    std::string_view key;
    std::string_view value;
  };
  const std::array<Field, 11> fields = {{
      {"component", event.component},
      {"request", field(&ServiceEvent::request_id)},
      {"module", field(&ServiceEvent::module)},
      {"action", field(&ServiceEvent::action)},
      {"session", field(&ServiceEvent::session_id)},
      {"policy", field(&ServiceEvent::policy_id)},
      {"event", field(&ServiceEvent::event_id)},
      {"status", field(&ServiceEvent::status_code)},
      {"error", field(&ServiceEvent::error_code)},
      {"errno", field(&ServiceEvent::errno_value)},
      {"elapsed_ms", field(&ServiceEvent::duration_ms)},
  }};
  const std::string_view level_name = kLevelNames[static_cast<std::size_t>(level)];
  const std::string_view message = event.message.empty() ? std::string_view("-") : std::string_view(event.message);
  constexpr std::string_view kTimestampKey = "timestamp=";
  constexpr std::string_view kSeverityKey = " severity=";
  constexpr std::string_view kMessageKey = " message=";
  std::size_t bound = kTimestampKey.size() + QuotedBound(timestamp) + kSeverityKey.size() + level_name.size() +
                      kMessageKey.size() + QuotedBound(message);
  for (const Field& f : fields) bound += 2 + f.key.size() + QuotedBound(f.value);

  const std::size_t start = line.size();
  line.resize(start + bound);
  char* const first = line.data();
  char* out = first + start;
  out = Put(out, kTimestampKey);
  out = PutQuoted(out, timestamp);
  out = Put(out, kSeverityKey);
  out = Put(out, level_name);
  for (const Field& f : fields) {
    if (f.value.empty() || f.value == "-") continue;
    *out++ = ' ';
    out = Put(out, f.key);
    *out++ = '=';
    out = PutQuoted(out, f.value);
  }
  out = Put(out, kMessageKey);
  out = PutQuoted(out, message);
  line.resize(static_cast<std::size_t>(out - first));
}

std::string FormatLine(int level, const ServiceEvent& event, std::string_view timestamp, const ServiceEvent& context) {
  std::string line;
  AppendLogfmtLine(line, level, event, timestamp, context);
  return line;
}

bool AcceptsServiceEvent(const blog::attribute_value_set& values) {
  auto flag = blog::extract<bool>(kServiceEventAttr, values);
  return flag && *flag;
}

void FlushSinks() {
  if (g_stderr_sink) g_stderr_sink->flush();
  if (g_file_sink) g_file_sink->flush();
}

// Caller holds g_mutex.
void TearDownLocked(bool flush) {
  try {
    if (flush) FlushSinks();
  } catch (...) {
  }
  try {
    if (g_stderr_sink || g_file_sink) blog::core::get()->remove_all_sinks();
  } catch (...) {
  }
  g_stderr_sink.reset();
  g_file_record = blog::record_view();
  try {
    g_file_sink.reset();
  } catch (...) {
  }
  g_initialized.store(false);
}

base::Status CreateStderrSink() {
  try {
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->auto_flush(false);
    backend->set_auto_newline_mode(sinks::auto_newline_mode::always_insert);
    auto sink = boost::make_shared<StderrSink>(backend);
    sink->set_formatter(expr::stream << expr::attr<std::string>(kSyslogPrefixAttr)
                                     << expr::smessage);
    sink->set_filter(&AcceptsServiceEvent);
    blog::core::get()->add_sink(sink);
    g_stderr_sink = sink;
  } catch (...) {
    return base::Status(codes::kLogInitFailed, "failed to create stderr logging sink");
  }
  return base::OkStatus();
}

// Narrows the log file to 0600 and answers 0, or the errno of the failure.
// Only a regular file is ours to narrow: a path the operator linked to a
// device (a null device, say) leads to something every other program uses.
int NarrowLogFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return 0;
  return ::chmod(path.c_str(), 0600) == 0 ? 0 : errno;
}

// The log directory, private to its owner.
base::Status PrepareLogDirectory(const std::filesystem::path& file_path) {
  std::filesystem::path dir = file_path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Status(codes::kLogDirCreateFailed, "failed to create log directory: " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) {
    return base::Status(codes::kLogDirPermissionFailed, "failed to set log directory permissions: " + ec.message());
  }
  return base::OkStatus();
}

// A size-rotated file backend whose files are private from their creation.
base::Result<boost::shared_ptr<sinks::text_file_backend>> MakeFileBackend(const LoggingConfig& config) {
  const std::filesystem::path& file_path = config.file_path;
  try {
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = file_path.string(),
        keywords::open_mode = std::ios_base::out | std::ios_base::app,
        keywords::rotation_size = RotationSizeBytes(config.rotation_size_mb),
        // The active file keeps its name when logging stops: the operator is
        // sent to that name, also after a failed start.
        keywords::enable_final_rotation = false,
        keywords::auto_newline_mode = sinks::auto_newline_mode::always_insert);
    // Flushed by Emit after each line, or once after a run of held lines.
    backend->auto_flush(false);
    const std::string path_text = file_path.string();
    backend->set_open_handler([path_text](sinks::text_file_backend::stream_type&) {
      // The log directory is 0700 as well; this keeps the file itself private
      // from its creation on, including each file started after a rotation.
      (void)NarrowLogFile(path_text);
    });
    // Our own collector names the rotated copies; the library's renames a
    // copy onto an existing one when two rotations share a second.
    backend->set_file_collector(boost::make_shared<RotatedFileCollector>(
        file_path, static_cast<std::uintmax_t>(config.retained_files)));
    return backend;
  } catch (...) {
    return base::Status(codes::kLogInitFailed, "failed to create file logging sink");
  }
}

base::Status CreateFileSink(const LoggingConfig& config) {
  VORN_RETURN_IF_ERROR(PrepareLogDirectory(config.file_path));
  if (config.rotation_size_mb <= 0) {
    return base::Status(codes::kInvalidLogRotation, "logging.rotation_size_mb must be greater than 0");
  }
  if (config.retained_files < 1) {
    return base::Status(codes::kInvalidLogRotation, "logging.retained_files must be at least 1");
  }
  VORN_ASSIGN_OR_RETURN(const boost::shared_ptr<sinks::text_file_backend> backend, MakeFileBackend(config));

  // Rotated files of earlier runs count against retained_files too.
  try {
    backend->scan_for_files(sinks::file::scan_matching);
  } catch (...) {
  }

  try {
    auto sink = boost::make_shared<FileSink>(backend);
    sink->set_formatter(expr::stream << expr::smessage);
    blog::core::get()->add_sink(sink);
    g_file_sink = sink;
    blog::sources::logger source;
    blog::record record = source.open_record();
    if (record) g_file_record = record.lock();
  } catch (...) {
    return base::Status(codes::kLogInitFailed, "failed to create file logging sink");
  }

  const int narrowed = NarrowLogFile(config.file_path.string());
  if (narrowed != 0 && narrowed != ENOENT) {
    return base::Status(codes::kLogFilePermissionFailed,
                        "failed to set log file permissions: " + base::ErrnoText(narrowed));
  }
  return base::OkStatus();
}

// The logger of one level for service events, carrying the line's stderr
// prefix and the service flag as attributes of its own: attaching them to
// each record costs more than the rest of the record. Never destroyed, so a
// thread that logs while the process exits still finds it.
blog::sources::logger_mt& ServiceLoggerFor(int level) {
  using Loggers = std::array<blog::sources::logger_mt, kLevelNames.size()>;
  static Loggers* const loggers = [] {
    auto* made = new Loggers();
    for (std::size_t level_index = 0; level_index < kLevelNames.size(); ++level_index) {
      blog::sources::logger_mt& logger = (*made)[level_index];
      logger.add_attribute(kSyslogPrefixAttr,
                           attrs::constant<std::string>(fmt::format("<{}>", kSyslogPriority[level_index])));
      logger.add_attribute(kServiceEventAttr, attrs::constant<bool>(true));
    }
    return made;
  }();
  return (*loggers)[static_cast<std::size_t>(level)];
}

using Clock = std::chrono::system_clock;

// "%Y-%m-%dT%H:%M:%S.mmm" in local time, without an allocation. The text
// up to the second is kept per thread: most lines share their second with
// the one before.
struct TimestampText {
  char text[32];
  std::size_t size;
  std::string_view view() const { return std::string_view(text, size); }
};

TimestampText LocalTimestamp(Clock::time_point now) {
  struct SecondText {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local SecondText cached;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count());
  const std::time_t t = Clock::to_time_t(seconds);
  if (t != cached.second) {
    std::tm local{};
    localtime_r(&t, &local);
    // Four bytes stay free for the milliseconds.
    cached.size = std::strftime(cached.text, sizeof cached.text - 4, "%Y-%m-%dT%H:%M:%S", &local);
    cached.second = t;
  }
  TimestampText stamp{};
  std::memcpy(stamp.text, cached.text, cached.size);
  char* millis = stamp.text + cached.size;
  millis[0] = '.';
  millis[1] = static_cast<char>('0' + ms / 100);
  millis[2] = static_cast<char>('0' + ms / 10 % 10);
  millis[3] = static_cast<char>('0' + ms % 10);
  stamp.size = cached.size + 4;
  return stamp;
}

// Lines for the file alone go to the file sink's backend as they stand,
// under the sink's own lock, so they are written and rotated as any record
// would be: the sink's formatter only copies the message, and a record
// through the logging core costs more than the line's text. Service events
// take the core's way, which also brings them to standard error.
void WriteFileLine(const std::string& text) {
  if (!g_file_sink) return;
  g_file_sink->locked_backend()->consume(g_file_record, text);
}

// Hands a service event's line to the sinks as one record, which brings it
// to standard error as well as to the file; the caller catches.
void WriteServiceRecord(int level, std::string text) {
  blog::sources::logger_mt& logger = ServiceLoggerFor(level);
  blog::record record = logger.open_record();
  if (!record) return;
  // The text is the record's message as it stands; a record stream would
  // set up a formatting stream and its locale for each record.
  static const blog::attribute_name message_name("Message");
  record.attribute_values().insert(message_name, blog::attributes::make_attribute_value(std::move(text)));
  logger.push_record(std::move(record));
}

// A finished line: a service event through the logging core, any other
// line straight to the file; the caller catches.
void WriteLine(int level, bool service_event, std::string text) {
  if (service_event) {
    WriteServiceRecord(level, std::move(text));
  } else {
    WriteFileLine(text);
  }
}

// The file gets every line as it is written; standard error from the flush
// level on.
void FlushAfter(int level) {
  if (level >= g_flush_level.load()) {
    FlushSinks();
  } else if (g_file_sink) {
    g_file_sink->flush();
  }
}

// A held line, already written out: bytes [begin, end) of the thread's
// held text, which holds each line followed by a newline.
struct HeldLine {
  int level;
  bool service_event;
  std::size_t begin;
  std::size_t end;
};

// The calling thread's held lines; `holding` while a HeldLines lives and
// has not been released. The line text is formatted when the line is
// logged, with the time and context of that moment, so nothing of the event
// needs keeping; the buffers keep their room from one request to the next.
struct HeldState {
  bool holding = false;
  std::vector<HeldLine> lines;
  std::string text;
  // The text of one run of file-only lines as the file backend takes it.
  std::string run;
};

HeldState& ThreadHeld() {
  thread_local HeldState held;
  return held;
}

// The held lines in order, with one flush for the run. Lines for the file
// alone that follow one another go out in one write: their texts lie next
// to one another with a newline between, as the file gets them.
void WriteHeldLines(HeldState& held) {
  held.holding = false;
  int highest = -1;
  const std::vector<HeldLine>& lines = held.lines;
  for (std::size_t i = 0; i < lines.size() && g_initialized.load();) {
    const HeldLine& first = lines[i];
    int run_highest = first.level;
    std::size_t next = i + 1;
    while (!first.service_event && next < lines.size() && !lines[next].service_event) {
      run_highest = std::max(run_highest, lines[next].level);
      ++next;
    }
    try {
      if (first.service_event) {
        WriteServiceRecord(first.level, held.text.substr(first.begin, first.end - first.begin));
      } else {
        held.run.assign(held.text, first.begin, lines[next - 1].end - first.begin);
        WriteFileLine(held.run);
      }
      highest = std::max(highest, run_highest);
    } catch (...) {
    }
    i = next;
  }
  held.lines.clear();
  held.text.clear();
  try {
    if (highest >= 0 && g_initialized.load()) FlushAfter(highest);
  } catch (...) {
  }
}

}  // namespace

std::optional<int> ParseLevel(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::uintmax_t RotationSizeBytes(std::int64_t rotation_size_mb) {
  constexpr std::uintmax_t kMiB = 1048576;
  constexpr std::uintmax_t kMax = (std::numeric_limits<std::uintmax_t>::max)();
  if (rotation_size_mb <= 0) return 0;
  const auto mb = static_cast<std::uintmax_t>(rotation_size_mb);
  if (mb > kMax / kMiB) return kMax;
  return mb * kMiB;
}

std::string FormatLocalTimestamp() { return std::string(LocalTimestamp(Clock::now()).view()); }

std::string FormatLogfmtLine(int level, const ServiceEvent& event, std::string_view timestamp) {
  return FormatLine(level, event, timestamp, event);
}

base::Status InitLogging(const LoggingConfig& config) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_initialized.load()) TearDownLocked(/*flush=*/true);

  if (config.format != "logfmt") {
    return base::Status(codes::kInvalidLogFormat, "logging.format must be logfmt");
  }
  const std::optional<int> min_level = ParseLevel(config.level);
  if (!min_level) {
    return base::Status(codes::kInvalidLogLevel,
                            "logging.level must be trace/debug/info/warning/error/fatal");
  }
  const std::optional<int> flush_level = ParseLevel(config.flush_level);
  if (!flush_level) {
    return base::Status(codes::kInvalidLogLevel,
                            "logging.flush_level must be trace/debug/info/warning/error/fatal");
  }
  if (!config.stderr_enabled && !config.file_enabled) {
    return base::Status(codes::kInvalidLogSink, "at least one logging sink must be enabled");
  }

  // Only the prefix and the message reach a line; attributes such as a
  // record time stamp or thread id would be worked out for every record and
  // never shown.
  try {
    blog::core::get()->add_global_attribute(kSyslogPrefixAttr,
                                            attrs::constant<std::string>(std::string()));
  } catch (...) {
    return base::Status(codes::kLogInitFailed, "failed to create stderr logging sink");
  }

  base::Status status;
  if (config.stderr_enabled) status = CreateStderrSink();
  if (status.ok() && config.file_enabled) status = CreateFileSink(config);
  if (!status.ok()) {
    TearDownLocked(/*flush=*/false);
    return status;
  }

  g_min_level.store(*min_level);
  g_flush_level.store(*flush_level);
  g_initialized.store(true);
  return base::OkStatus();
}

void ShutdownLogging() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_initialized.load()) TearDownLocked(/*flush=*/true);
}

void Emit(int level, const ServiceEvent& event) {
  if (!g_initialized.load()) return;
  if (level < kLevelTrace || level > kLevelFatal) return;
  if (level < g_min_level.load()) return;
  try {
    const Clock::time_point now = Clock::now();
    const ServiceEvent& context = ThreadContext();
    HeldState& held = ThreadHeld();
    if (held.holding) {
      const std::size_t begin = held.text.size();
      try {
        AppendLogfmtLine(held.text, level, event, LocalTimestamp(now).view(), context);
        held.text.push_back('\n');
        held.lines.push_back(HeldLine{level, event.service_event, begin, held.text.size() - 1});
      } catch (...) {
        held.text.resize(begin);
        throw;
      }
      return;
    }
    WriteLine(level, event.service_event, FormatLine(level, event, LocalTimestamp(now).view(), context));
    FlushAfter(level);
  } catch (...) {
    // A sink that cannot write stays silent; the caller is never disturbed.
  }
}

void EmitTrace(const ServiceEvent& event) { Emit(kLevelTrace, event); }
void EmitDebug(const ServiceEvent& event) { Emit(kLevelDebug, event); }
void EmitInfo(const ServiceEvent& event) { Emit(kLevelInfo, event); }
void EmitWarning(const ServiceEvent& event) { Emit(kLevelWarning, event); }
void EmitError(const ServiceEvent& event) { Emit(kLevelError, event); }
void EmitFatal(const ServiceEvent& event) { Emit(kLevelFatal, event); }

void LogError(std::string component, std::string message, const base::Status& status) {
  ServiceEvent event;
  event.component = std::move(component);
  event.message = std::move(message);
  if (!status.message().empty()) {
    event.message += ": ";
    event.message += status.message();
  }
  event.status_code = status.code();
  event.error_code = status.code();
  event.service_event = true;
  EmitError(event);
}

void WriteStandardErrorLine(std::string_view line) {
  // One write, so the line is not interleaved with the log's own lines.
  (void)base::WriteAll(2, line);
}

const ServiceEvent& CurrentLogContext() { return ThreadContext(); }

HeldLines::HeldLines() : outermost_(!ThreadHeld().holding) { ThreadHeld().holding = true; }

HeldLines::~HeldLines() {
  if (outermost_) WriteHeldLines(ThreadHeld());
}

void ReleaseHeldLines() {
  HeldState& held = ThreadHeld();
  if (held.holding) WriteHeldLines(held);
}

ScopedLogRequestId::ScopedLogRequestId(std::string request_id)
    : previous_(ThreadContext().request_id) {
  ThreadContext().request_id = std::move(request_id);
}

ScopedLogRequestId::~ScopedLogRequestId() { ThreadContext().request_id = std::move(previous_); }

ScopedLogContext::ScopedLogContext(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  ServiceEvent& context = ThreadContext();
  for (const auto& [key, value] : fields) {
    std::string* field = ContextFieldByKey(context, key);
    // A field that already holds the value needs nothing kept (most
    // requests name no session or policy, which leaves theirs unset).
    if (field == nullptr || *field == value) continue;
    if (count_ == kMaxFields) {
      // Only a list naming a field twice gets here; its earlier value is kept.
      *field = value;
      continue;
    }
    fields_[count_] = field;
    previous_[count_] = std::move(*field);
    field->assign(value);
    ++count_;
  }
}

// Last set first, so a field named twice ends with the value it had before.
ScopedLogContext::~ScopedLogContext() {
  while (count_ > 0) {
    --count_;
    *fields_[count_] = std::move(previous_[count_]);
  }
}

}  // namespace vorn_policy::logging
