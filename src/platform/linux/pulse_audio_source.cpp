#include "platform/linux/pulse_audio_source.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kivra::platform::linux_host {
namespace {

constexpr pa_usec_t kConnectBound = 3 * PA_USEC_PER_SEC;  // connect and read the default source
constexpr pa_usec_t kStartBound = 3 * PA_USEC_PER_SEC;
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;
constexpr const char* kPulseLibrary = "libpulse.so.0";

// Every libpulse function the capture calls. The program does not link libpulse (nor, through it, the
// codec libraries libpulse needs): the headers give only the types, and the functions are resolved
// from the library when the first input is opened.
#define KIVRA_PULSE_FUNCTIONS(F)                                                                      \
  F(context_connect) F(context_disconnect) F(context_get_server_info) F(context_get_source_info_by_name) \
  F(context_get_state) F(context_new) F(context_rttime_new) F(context_set_state_callback)               \
  F(context_unref) F(frame_size) F(operation_cancel) F(operation_get_state) F(operation_unref)         \
  F(rtclock_now) F(stream_connect_record) F(stream_cork) F(stream_disconnect) F(stream_drop)           \
  F(stream_get_state) F(stream_new) F(stream_peek) F(stream_readable_size) F(stream_set_read_callback) \
  F(stream_set_state_callback) F(stream_unref) F(threaded_mainloop_free) F(threaded_mainloop_get_api)  \
  F(threaded_mainloop_lock) F(threaded_mainloop_new) F(threaded_mainloop_signal)                       \
  F(threaded_mainloop_start) F(threaded_mainloop_stop) F(threaded_mainloop_unlock)                     \
  F(threaded_mainloop_wait) F(usec_to_bytes)

// The table of those functions, member `x` for `pa_x`; complete or not made at all. Read-only once made.
struct PulseApi {
#define KIVRA_PULSE_MEMBER(name) decltype(&::pa_##name) name = nullptr;
  KIVRA_PULSE_FUNCTIONS(KIVRA_PULSE_MEMBER)
#undef KIVRA_PULSE_MEMBER
};

// Loads `library` and resolves every function of the table from it; nothing when the library cannot be
// loaded or lacks one of them (it is then let go again). Every reference is bound at the load
// (RTLD_NOW), so a broken installation fails here and not later on the capture thread. A loaded library
// is never unloaded: its threads and handlers may outlive any one input.
std::shared_ptr<const PulseApi> load_pulse_api(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto api = std::make_shared<PulseApi>();
  bool complete = true;
  const auto resolve = [&](auto& function, const char* name) {
    void* symbol = ::dlsym(handle, name);
    complete = complete && symbol != nullptr;
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
  };
#define KIVRA_PULSE_RESOLVE(name) resolve(api->name, "pa_" #name);
  KIVRA_PULSE_FUNCTIONS(KIVRA_PULSE_RESOLVE)
#undef KIVRA_PULSE_RESOLVE
  if (!complete) {
    ::dlclose(handle);
    return nullptr;
  }
  return api;
}

// The process's libpulse: loaded by the first caller, once per process (std::call_once), and kept, with
// its table, to the end of the process. A failed load is kept too: every later caller gets nothing
// without trying again (a missing or broken system library does not mend itself while we run). The
// table is written only inside the call_once and read-only afterwards, so callers need no lock.
std::shared_ptr<const PulseApi> process_pulse_api() {
  static std::once_flag loaded;
  static std::shared_ptr<const PulseApi>* api = nullptr;  // owned by the process, never freed
  std::call_once(loaded, [] { api = new std::shared_ptr<const PulseApi>(load_pulse_api(kPulseLibrary)); });
  return *api;
}

// How the server's format is asked for and delivered.
struct FormatMapping {
  SampleFormat format = SampleFormat::unsupported;
  pa_sample_format_t request = PA_SAMPLE_INVALID;
  bool packed24 = false;  // 3-byte samples widened to 32-bit words before delivery
};

FormatMapping map_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return {SampleFormat::u8, PA_SAMPLE_U8};
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return {SampleFormat::i16, PA_SAMPLE_S16NE};
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      return {SampleFormat::i24, PA_SAMPLE_S24NE, true};
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return {SampleFormat::i24, PA_SAMPLE_S24_32NE};
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return {SampleFormat::i32, PA_SAMPLE_S32NE};
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return {SampleFormat::f32, PA_SAMPLE_FLOAT32NE};
    default:
      return {};  // A-law, mu-law and anything newer
  }
}

// One connection to the server: its threaded main loop and context, and the library's table. Shared by
// the input and its stream, so either may go first. Every call into libpulse below is made with the
// loop locked, from a thread other than the loop's.
class Connection {
 public:
  explicit Connection(std::shared_ptr<const PulseApi> api) : api_(std::move(api)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
      api_->threaded_mainloop_lock(loop_);
      api_->context_set_state_callback(context_, nullptr, nullptr);
      api_->context_disconnect(context_);
      api_->context_unref(context_);
      api_->threaded_mainloop_unlock(loop_);
    }
    api_->threaded_mainloop_stop(loop_);
    api_->threaded_mainloop_free(loop_);
  }

  // Connects without spawning a server and waits for the context to be ready, within `deadline`.
  bool connect(const std::string& application_name, pa_usec_t deadline) {
    loop_ = api_->threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    context_ = api_->context_new(api_->threaded_mainloop_get_api(loop_), application_name.c_str());
    if (context_ == nullptr) return false;
    api_->context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }, this);
    if (api_->context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    const Locked locked(*this);
    if (api_->threaded_mainloop_start(loop_) < 0) return false;
    return wait(deadline, [&] {
      const pa_context_state_t state = api_->context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && api_->context_get_state(context_) == PA_CONTEXT_READY;
  }

  [[nodiscard]] const PulseApi& api() const { return *api_; }
  [[nodiscard]] pa_threaded_mainloop* loop() const { return loop_; }
  [[nodiscard]] pa_context* context() const { return context_; }
  // Wakes the thread waiting in wait(); from the loop's thread.
  void signal() const { api_->threaded_mainloop_signal(loop_, 0); }

  // The loop's lock for the lifetime of the object.
  class Locked {
   public:
    explicit Locked(const Connection& connection) : connection_(connection) {
      connection_.api().threaded_mainloop_lock(connection_.loop());
    }
    ~Locked() { connection_.api().threaded_mainloop_unlock(connection_.loop()); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    const Connection& connection_;
  };

  // With the loop locked: waits until `done()` holds or `deadline` (real-time clock) passes; whether
  // `done()` holds. A timer on the loop wakes the wait at the deadline.
  template <typename Done>
  bool wait(pa_usec_t deadline, Done done) {
    if (done()) return true;
    pa_time_event* timer = api_->context_rttime_new(
        context_, deadline,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
          static_cast<Connection*>(self)->signal();
        },
        this);
    if (timer == nullptr) return false;
    while (!done() && api_->rtclock_now() < deadline) api_->threaded_mainloop_wait(loop_);
    api_->threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

 private:
  std::shared_ptr<const PulseApi> api_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Runs one libpulse operation to its end within `deadline`; whether it ended. The loop must be locked.
bool finish(Connection& connection, pa_operation* operation, pa_usec_t deadline) {
  if (operation == nullptr) return false;
  const PulseApi& pa = connection.api();
  const bool done = connection.wait(deadline, [&] { return pa.operation_get_state(operation) != PA_OPERATION_RUNNING; });
  if (!done) pa.operation_cancel(operation);
  pa.operation_unref(operation);
  return done;
}

// What the stream's callbacks share with the stream object. Touched only on the loop's thread or with
// the loop locked.
struct StreamCore {
  AudioCallbacks callbacks;
  const Connection* connection = nullptr;  // outlives the stream
  bool packed24 = false;
  bool failed = false;        // on_error was reported; nothing more is delivered
  // Scratch for 3-byte samples widened to 32 bits: one fragment of whole frames, sized before the stream
  // is connected and never resized, so the capture thread does not allocate.
  std::vector<std::int32_t> widened;

  void deliver(const void* data, std::size_t bytes) {
    if (!packed24) {
      callbacks.on_data(std::span(static_cast<const std::byte*>(data), bytes));
      return;
    }
    const auto* in = static_cast<const std::uint8_t*>(data);
    // A block larger than the scratch goes to the consumer in slices of whole frames.
    for (std::size_t left = bytes / 3; left > 0 && !widened.empty();) {
      const std::size_t slice = std::min(left, widened.size());
      for (std::size_t i = 0; i < slice; ++i, in += 3) {
        // S24NE: the three bytes in the machine's order; the low 24 bits are what the consumer reads.
        std::uint32_t word = 0;
        std::memcpy(&word, in, 3);
        if constexpr (std::endian::native == std::endian::big) word >>= 8;
        widened[i] = static_cast<std::int32_t>(word);
      }
      callbacks.on_data(std::as_bytes(std::span(widened.data(), slice)));
      left -= slice;
    }
  }

  void report_failure() {
    if (failed) return;
    failed = true;
    if (callbacks.on_error) callbacks.on_error();
  }

  static void on_state(pa_stream* stream, void* self) {
    auto* core = static_cast<StreamCore*>(self);
    const pa_stream_state_t state = core->connection->api().stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) core->report_failure();
    core->connection->signal();
  }

  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto* core = static_cast<StreamCore*>(self);
    const PulseApi& pa = core->connection->api();
    while (pa.stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa.stream_peek(stream, &data, &bytes) < 0) return core->report_failure();
      if (bytes == 0) return;
      // A hole (data == nullptr) carries no samples; it is dropped like data.
      if (data != nullptr && !core->failed) core->deliver(data, bytes);
      pa.stream_drop(stream);
    }
  }
};

class PulseStream final : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, std::unique_ptr<StreamCore> core, pa_stream* stream)
      : connection_(std::move(connection)), core_(std::move(core)), stream_(stream) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  ~PulseStream() override {
    // Under the loop's lock no callback runs; once the callbacks are detached and the stream is gone,
    // none can run again.
    const Connection::Locked locked(*connection_);
    close_locked(connection_->api(), stream_);
  }

  bool start() override {
    const Connection::Locked locked(*connection_);
    if (core_->failed) return false;
    struct Outcome {
      bool success = false;
      const Connection* connection;
    } outcome{false, connection_.get()};
    pa_operation* operation = connection_->api().stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* data) {
          auto* outcome = static_cast<Outcome*>(data);
          outcome->success = success != 0;
          outcome->connection->signal();
        },
        &outcome);
    const bool done = finish(*connection_, operation, connection_->api().rtclock_now() + kStartBound);
    return done && outcome.success && !core_->failed;
  }

  // With the loop locked: detaches the callbacks and releases `stream`.
  static void close_locked(const PulseApi& pa, pa_stream* stream) {
    pa.stream_set_state_callback(stream, nullptr, nullptr);
    pa.stream_set_read_callback(stream, nullptr, nullptr);
    pa.stream_disconnect(stream);
    pa.stream_unref(stream);
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<StreamCore> core_;
  pa_stream* stream_;
};

class PulseInput final : public AudioInput {
 public:
  PulseInput(std::shared_ptr<Connection> connection, std::string source, pa_sample_spec spec, pa_channel_map map,
             FormatMapping mapping)
      : connection_(std::move(connection)),
        source_(std::move(source)),
        spec_(spec),
        map_(map),
        mapping_(mapping) {}

  AudioConfig config() const override {
    return AudioConfig{spec_.rate, static_cast<std::uint16_t>(spec_.channels), mapping_.format};
  }

  std::unique_ptr<AudioStream> open_stream(AudioCallbacks callbacks, std::chrono::milliseconds build_timeout) override {
    if (mapping_.format == SampleFormat::unsupported || !callbacks.on_data) return nullptr;
    const PulseApi& pa = connection_->api();
    const pa_usec_t deadline =
        pa.rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(build_timeout.count(), 0)) * PA_USEC_PER_MSEC;
    auto core = std::make_unique<StreamCore>();
    core->callbacks = std::move(callbacks);
    core->connection = connection_.get();
    core->packed24 = mapping_.packed24;

    const Connection::Locked locked(*connection_);
    pa_sample_spec request = spec_;
    request.format = mapping_.request;
    if (core->packed24) {
      // One fragment, in whole frames (at least one).
      const std::size_t frame = pa.frame_size(&request);
      const std::size_t fragment = std::max(pa.usec_to_bytes(kFragment, &request) / frame, std::size_t{1}) * frame;
      core->widened.resize(fragment / 3);
    }
    pa_stream* stream = pa.stream_new(connection_->context(), "Voice note", &request, &map_);
    if (stream == nullptr) return nullptr;
    pa.stream_set_state_callback(stream, &StreamCore::on_state, core.get());
    pa.stream_set_read_callback(stream, &StreamCore::on_read, core.get());

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xFF, sizeof attributes);  // every field "server default"
    attributes.fragsize = static_cast<std::uint32_t>(pa.usec_to_bytes(kFragment, &request));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa.stream_connect_record(stream, source_.c_str(), &attributes, flags) < 0) {
      PulseStream::close_locked(pa, stream);
      return nullptr;
    }
    const bool settled = connection_->wait(deadline, [&] {
      const pa_stream_state_t state = pa.stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled || pa.stream_get_state(stream) != PA_STREAM_READY || core->failed) {
      PulseStream::close_locked(pa, stream);
      return nullptr;
    }
    return std::make_unique<PulseStream>(connection_, std::move(core), stream);
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::string source_;
  pa_sample_spec spec_;
  pa_channel_map map_;
  FormatMapping mapping_;
};

class PulseAudioSource final : public AudioSource {
 public:
  // `library`: none for the process's libpulse, else a library this source loads for itself.
  PulseAudioSource(std::string application_name, std::optional<std::string> library)
      : application_name_(std::move(application_name)), library_(std::move(library)) {}

  std::unique_ptr<AudioInput> default_input() override {
    auto api = loaded_api();
    if (api == nullptr) return nullptr;  // no library: no input device
    const pa_usec_t deadline = api->rtclock_now() + kConnectBound;
    auto connection = std::make_shared<Connection>(std::move(api));
    if (!connection->connect(application_name_, deadline)) return nullptr;
    const PulseApi& pa = connection->api();

    const Connection::Locked locked(*connection);
    struct Query {
      const Connection* connection;
      std::optional<std::string> source;
      std::optional<std::pair<pa_sample_spec, pa_channel_map>> spec;
    } query{connection.get(), std::nullopt, std::nullopt};

    pa_operation* server = pa.context_get_server_info(
        connection->context(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* query = static_cast<Query*>(data);
          if (info != nullptr && info->default_source_name != nullptr) query->source = info->default_source_name;
          query->connection->signal();
        },
        &query);
    if (!finish(*connection, server, deadline) || !query.source || query.source->empty()) return nullptr;

    pa_operation* source = pa.context_get_source_info_by_name(
        connection->context(), query.source->c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* query = static_cast<Query*>(data);
          // A sink's monitor plays back what the machine outputs: it is no input device.
          if (eol == 0 && info != nullptr && !query->spec && info->monitor_of_sink == PA_INVALID_INDEX) {
            query->spec.emplace(info->sample_spec, info->channel_map);
          }
          query->connection->signal();
        },
        &query);
    if (!finish(*connection, source, deadline) || !query.spec) return nullptr;
    const auto [spec, map] = *query.spec;
    return std::make_unique<PulseInput>(std::move(connection), std::move(*query.source), spec, map,
                                        map_format(spec.format));
  }

 private:
  // The table this source opens inputs with, or nothing when its library could not be loaded. Either
  // library is loaded by the first caller only; the outcome, also a failure, is kept.
  std::shared_ptr<const PulseApi> loaded_api() {
    if (!library_) return process_pulse_api();
    std::call_once(own_loaded_, [this] { own_api_ = load_pulse_api(library_->c_str()); });
    return own_api_;
  }

  std::string application_name_;
  std::optional<std::string> library_;
  std::once_flag own_loaded_;
  std::shared_ptr<const PulseApi> own_api_;  // written once under own_loaded_, read-only afterwards
};

}  // namespace

std::unique_ptr<AudioSource> make_pulse_audio_source(std::string application_name) {
  return std::make_unique<PulseAudioSource>(std::move(application_name), std::nullopt);
}

std::unique_ptr<AudioSource> make_pulse_audio_source_loading(std::string application_name, std::string library) {
  return std::make_unique<PulseAudioSource>(std::move(application_name), std::move(library));
}

}  // namespace kivra::platform::linux_host
