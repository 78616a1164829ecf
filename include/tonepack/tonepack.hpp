// The C++ face of tonepack.h: the same reader and encoder as RAII types,
// statuses as an enum class, buffers as pointer and count or, from C++20,
// as spans. Nothing throws. Usable from C++17 on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#if __cplusplus >= 202002L
#include <span>
#endif

#include "tonepack/tonepack.h"

namespace tonepack {

// The values are those of the C enumerators, which is what lets the wrappers convert with a plain
// static_cast. Keep the two lists in step.
enum class Status : int {
  kOk = TONEPACK_OK,
  kArgument = TONEPACK_ERROR_ARGUMENT,
  kOpen = TONEPACK_ERROR_OPEN,
  kFormat = TONEPACK_ERROR_FORMAT,
  kMemory = TONEPACK_ERROR_MEMORY,
  kSeek = TONEPACK_ERROR_SEEK,
  kWrite = TONEPACK_ERROR_WRITE,
  kState = TONEPACK_ERROR_STATE,
};

enum class Type : int {
  kAuto = TONEPACK_TYPE_AUTO,
  kRaw8 = TONEPACK_TYPE_RAW8,
  kRaw16 = TONEPACK_TYPE_RAW16,
  kWav = TONEPACK_TYPE_WAV,
  kAcm = TONEPACK_TYPE_ACM,
};

enum class DamageMode : int {
  kStop = TONEPACK_DAMAGE_STOP,
  kGoOn = TONEPACK_DAMAGE_GO_ON,
};

using Info = tonepack_info;
using Io = tonepack_io;
using MessageCallback = tonepack_message_callback;

inline const char* StatusText(Status s) {
  return tonepack_status_text(static_cast<tonepack_status>(s));
}
inline const char* Version() { return tonepack_version(); }
inline const char* TypeName(Type t) { return tonepack_type_name(static_cast<tonepack_type>(t)); }
inline void RemoveTemporaryFilesOnSignals() { tonepack_remove_temporary_files_on_signals(); }

// What Reader, Encoder and WavWriter share: one owned C handle, movable,
// closed with Close; an Open replaces it only when it succeeds.
namespace detail {
template <class Handle, void (*Close)(Handle*)>
class Owned {
 public:
  Owned() = default;
  Owned(Owned&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    std::swap(handle, other.handle);
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Close(handle); }

  explicit operator bool() const { return handle != nullptr; }
  // The C handle, for the calls of tonepack.h; still owned here.
  Handle* get() const { return handle; }

 protected:
  Status Replace(tonepack_status status) {
    if (status == TONEPACK_OK) {
      Close(handle);
      handle = std::exchange(fresh, nullptr);
    }
    return static_cast<Status>(status);
  }

  Handle* handle = nullptr;
  Handle* fresh = nullptr;  // where an Open puts its new handle
};
}  // namespace detail

// Owns one reader; empty until an Open succeeds.
class Reader : public detail::Owned<tonepack_reader, tonepack_reader_close> {
 public:
  Status OpenPath(const char* path, Type type = Type::kAuto, MessageCallback messages = nullptr,
                  void* user = nullptr) {
    return Replace(tonepack_reader_open_path(&fresh, path, static_cast<tonepack_type>(type),
                                             messages, user));
  }
  // data must outlive the reader.
  Status OpenMemory(const void* data, size_t size, const char* name = nullptr,
                    Type type = Type::kAuto, MessageCallback messages = nullptr,
                    void* user = nullptr) {
    return Replace(tonepack_reader_open_memory(&fresh, data, size, name,
                                               static_cast<tonepack_type>(type), messages, user));
  }
#if __cplusplus >= 202002L
  Status OpenMemory(std::span<const std::byte> data, const char* name = nullptr,
                    Type type = Type::kAuto, MessageCallback messages = nullptr,
                    void* user = nullptr) {
    return OpenMemory(data.data(), data.size(), name, type, messages, user);
  }
#endif
  // path's file, named name in the messages.
  Status OpenPathNamed(const char* path, const char* name, Type type = Type::kAuto,
                       MessageCallback messages = nullptr, void* user = nullptr) {
    return Replace(tonepack_reader_open_path_named(&fresh, path, name,
                                                   static_cast<tonepack_type>(type), messages, user));
  }
  // io and io_user must outlive the reader.
  Status OpenIo(const Io& io, void* ioUser, const char* name = nullptr, Type type = Type::kAuto,
                MessageCallback messages = nullptr, void* user = nullptr) {
    return Replace(tonepack_reader_open_io(&fresh, &io, ioUser, name,
                                           static_cast<tonepack_type>(type), messages, user));
  }

  Info GetInfo() const {
    Info info{};
    tonepack_reader_info(handle, &info);
    return info;
  }
  // The samples stored at the front of samples: fewer only at the end; a
  // negative status on failure.
  int64_t Read(int16_t* samples, size_t count) {
    return tonepack_reader_read(handle, samples, count);
  }
#if __cplusplus >= 202002L
  int64_t Read(std::span<int16_t> samples) { return Read(samples.data(), samples.size()); }
#endif
  // The samples as floats in [-1, 1): each 16-bit one divided by 32768.
  int64_t ReadFloat(float* samples, size_t count) {
    return tonepack_reader_read_float(handle, samples, count);
  }
#if __cplusplus >= 202002L
  int64_t ReadFloat(std::span<float> samples) { return ReadFloat(samples.data(), samples.size()); }
#endif
  // The first sample lost to damaged ACM data that the reads have met, from
  // which on the reads deliver silence; none while there is none.
  std::optional<int64_t> Damage() const {
    int64_t sample = -1;
    if (tonepack_reader_damage(handle, &sample) == 0) return std::nullopt;
    return sample;
  }
  // Before the first read or seek; see tonepack_reader_set_damage.
  Status SetDamage(DamageMode damage) {
    return static_cast<Status>(
        tonepack_reader_set_damage(handle, static_cast<tonepack_damage>(damage)));
  }
  Status Seek(int64_t sample) {
    return static_cast<Status>(tonepack_reader_seek(handle, sample));
  }
  int64_t Tell() const { return tonepack_reader_tell(handle); }
  // Every checkpoint of an ACM file kept at once, for seeks at random; see
  // tonepack_reader_build_index. progress(done, total) as it goes.
  Status BuildIndex(tonepack_progress_callback progress = nullptr, void* user = nullptr) {
    return static_cast<Status>(tonepack_reader_build_index(handle, progress, user));
  }
  template <typename Callable>
  Status BuildIndex(Callable& progress) {
    return BuildIndex(
        [](void* user, int64_t done, int64_t total) { (*static_cast<Callable*>(user))(done, total); },
        &progress);
  }
};

// tonepack_encoder_options with the program's defaults.
struct EncoderOptions : tonepack_encoder_options {
  // The base is zeroed, then filled with the defaults, so callers change just the fields they care
  // about. No fields are added, so a pointer to this serves as a pointer to the C struct.
  EncoderOptions() : tonepack_encoder_options() { tonepack_encoder_options_init(this); }

  // progress(user, done, total) as the encoding goes.
  EncoderOptions& SetProgress(tonepack_progress_callback callback, void* user = nullptr) {
    progress = callback;
    progress_user = user;
    return *this;
  }
  // callable(done, total) as the encoding goes; callable must outlive the
  // encoders opened with these options.
  template <class Callable>
  EncoderOptions& SetProgress(Callable& callable) {
    progress = [](void* user, int64_t done, int64_t total) {
      (*static_cast<Callable*>(user))(done, total);
    };
    progress_user = &callable;
    return *this;
  }
  // A temporary would be gone before the encoding calls it.
  template <class Callable>
  EncoderOptions& SetProgress(const Callable&& callable) = delete;
};
using EncoderResult = tonepack_encoder_result;
using Comparison = tonepack_comparison;

// first and second read side by side to their ends; see tonepack_compare.
inline Status Compare(Reader& first, Reader& second, Comparison* result) {
  return static_cast<Status>(tonepack_compare(first.get(), second.get(), result));
}
using Sink = tonepack_sink;

// Owns one encoder; empty until an Open succeeds.
class Encoder : public detail::Owned<tonepack_encoder, tonepack_encoder_close> {
 public:
  // The {} default runs the EncoderOptions constructor, so leaving options out means 7 levels, 16
  // rows and 50 percent, not zeros. sampleCount is settled here: writing more is an error of
  // state, and samples missing at Finish count as zeros.
  Status OpenPath(const char* path, int64_t sampleCount, const EncoderOptions& options = {},
                  MessageCallback messages = nullptr, void* user = nullptr) {
    return Replace(tonepack_encoder_open_path(&fresh, path, sampleCount, &options, messages, user));
  }
  // sink and sinkUser must outlive the encoder.
  Status OpenSink(const Sink& sink, void* sinkUser, int64_t sampleCount,
                  const EncoderOptions& options = {}, MessageCallback messages = nullptr,
                  void* user = nullptr) {
    return Replace(tonepack_encoder_open_sink(&fresh, &sink, sinkUser, sampleCount, &options,
                                              messages, user));
  }
  Status OpenMemory(int64_t sampleCount, const EncoderOptions& options = {},
                    MessageCallback messages = nullptr, void* user = nullptr) {
    return Replace(tonepack_encoder_open_memory(&fresh, sampleCount, &options, messages, user));
  }

  Status Write(const int16_t* samples, size_t count) {
    return static_cast<Status>(tonepack_encoder_write(handle, samples, count));
  }
#if __cplusplus >= 202002L
  Status Write(std::span<const int16_t> samples) { return Write(samples.data(), samples.size()); }
#endif
  // Floats rounded and clipped to 16 bits; see tonepack_encoder_write_float.
  Status WriteFloat(const float* samples, size_t count) {
    return static_cast<Status>(tonepack_encoder_write_float(handle, samples, count));
  }
#if __cplusplus >= 202002L
  Status WriteFloat(std::span<const float> samples) {
    return WriteFloat(samples.data(), samples.size());
  }
#endif
  // Every sample of source, read from its start; see
  // tonepack_encoder_write_reader.
  Status WriteReader(Reader& source) {
    return static_cast<Status>(tonepack_encoder_write_reader(handle, source.get()));
  }
  Status Finish(EncoderResult* result = nullptr) {
    return static_cast<Status>(tonepack_encoder_finish(handle, result));
  }
  // After Finish, of an encoder opened on memory: its bytes, valid while
  // the encoder lives.
  Status Memory(const void** data, size_t* size) const {
    return static_cast<Status>(tonepack_encoder_memory(handle, data, size));
  }
#if __cplusplus >= 202002L
  // The same as a span; empty where there are none.
  std::span<const std::byte> Memory() const {
    const void* data = nullptr;
    size_t size = 0;
    if (Memory(&data, &size) != Status::kOk) return {};
    return {static_cast<const std::byte*>(data), size};
  }
#endif
};

// Owns one WAV writer; empty until an Open succeeds. Closed unfinished, it
// leaves no file at its path.
class WavWriter : public detail::Owned<tonepack_wav_writer, tonepack_wav_writer_close> {
 public:
  Status OpenPath(const char* path, uint32_t channels, uint32_t rate, int64_t sampleCount,
                  MessageCallback messages = nullptr, void* user = nullptr) {
    return Replace(tonepack_wav_writer_open_path(&fresh, path, channels, rate, sampleCount,
                                                 messages, user));
  }
  // sink and sinkUser must outlive the writer.
  Status OpenSink(const Sink& sink, void* sinkUser, uint32_t channels, uint32_t rate,
                  int64_t sampleCount, MessageCallback messages = nullptr, void* user = nullptr) {
    return Replace(tonepack_wav_writer_open_sink(&fresh, &sink, sinkUser, channels, rate,
                                                 sampleCount, messages, user));
  }

  Status Write(const int16_t* samples, size_t count) {
    return static_cast<Status>(tonepack_wav_writer_write(handle, samples, count));
  }
#if __cplusplus >= 202002L
  Status Write(std::span<const int16_t> samples) { return Write(samples.data(), samples.size()); }
#endif
  Status Finish() { return static_cast<Status>(tonepack_wav_writer_finish(handle)); }
};

// Process-wide; see tonepack_set_standard_output_aside.
inline bool SetStandardOutputAside(const char* outputPath) {
  return tonepack_set_standard_output_aside(outputPath) != 0;
}
// See tonepack_acm_largest_file.
inline int64_t AcmLargestFile(const void* bytes, size_t size) {
  return tonepack_acm_largest_file(bytes, size);
}

}  // namespace tonepack
