// The C WAV writer: 16-bit PCM samples behind the canonical 44-byte header,
// to a path under the library's output-file rules or to the caller's sink.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "io/messages.h"
#include "io/output_file.h"
#include "tonepack/tonepack.h"

namespace ti = tonepack::internal;

namespace {

// Open checks its arguments, builds a writer and sends the header at once, with sizes computed
// from the declared sample count, so nothing has to be patched later. Write turns samples into
// little-endian bytes in the writer's own buffer and passes each chunk to Put, which picks the
// file or the sink. The samples still owed tie the calls together: a write may not exceed them,
// and finish fills the rest with zeros so that the data matches the header. After finish only
// close is accepted.
constexpr size_t kHeaderBytes = 44;
constexpr size_t kChunk = 65536;  // samples converted at a time

void PutLe16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void PutLe32(unsigned char* p, uint32_t v) {
  // Low half first: 0x12345678 is stored as 78 56 34 12, whatever the machine's byte order.
  PutLe16(p, v & 0xFFFF);
  PutLe16(p + 2, v >> 16);
}

// The canonical header of 16-bit PCM data.
void MakeHeader(uint32_t channels, uint32_t rate, uint32_t dataBytes,
                unsigned char (&h)[kHeaderBytes]) {
  const uint32_t align = channels * 2;
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own tag and size field, 8 of the 44 bytes.
  PutLe32(h + 4, 36 + dataBytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe32(h + 16, 16);
  PutLe16(h + 20, 1);
  PutLe16(h + 22, channels);
  PutLe32(h + 24, rate);
  // Cannot wrap, since Open bounds the rate by the channels; 2 channels at 44100 give 176400.
  PutLe32(h + 28, rate * align);
  PutLe16(h + 32, align);
  PutLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  PutLe32(h + 40, dataBytes);
}

}  // namespace

struct tonepack_wav_writer {
  // Null for a sink's writer; Put and finish choose the destination by this.
  std::unique_ptr<ti::OutputFile> output;  // a path's
  // Borrowed, not copied: the caller's struct must outlive the last write or finish.
  const tonepack_sink* sink = nullptr;
  void* sinkUser = nullptr;
  bool sinkFailed = false;
  tonepack_message_callback messages = nullptr;
  void* messagesUser = nullptr;
  // Counted over all channels, not per channel.
  int64_t left = 0;  // samples still to come
  bool finished = false;
  unsigned char bytes[2 * kChunk];

  // Passes n bytes on; false once the destination has failed (a path's
  // failure is told by Close).
  bool Put(const unsigned char* data, size_t n) {
    if (output) {
      std::fwrite(data, 1, n, output->stream());
      output->CheckWrites();
      return true;
    }
    // A short count is a failure, and it sticks: the sink is not called again after one.
    if (!sinkFailed && sink->write(sinkUser, data, n) < n) sinkFailed = true;
    return !sinkFailed;
  }
};

namespace {

enum class Destination { kPath, kSink };

tonepack_status Open(tonepack_wav_writer** out, Destination destination, const char* path,
                     const tonepack_sink* sink, void* sinkUser, uint32_t channels, uint32_t rate,
                     int64_t sampleCount, tonepack_message_callback messages, void* user) {
  // The handle is cleared before the other checks, so a failed open leaves null there, which close
  // accepts.
  if (out == nullptr) return TONEPACK_ERROR_ARGUMENT;
  *out = nullptr;
  if (destination == Destination::kPath ? path == nullptr
                                        : sink == nullptr || sink->write == nullptr) {
    return TONEPACK_ERROR_ARGUMENT;
  }
  const ti::MessageSink lines(messages, user);
  // The block alignment, 2 bytes a channel, has 16 bits, the byte rate and
  // the RIFF size (the data and 36 header bytes) 32.
  if (channels < 1 || channels > 32767) {
    ti::ReportLine("'channels' should be between 1 and 32767");
    return TONEPACK_ERROR_ARGUMENT;
  }
  // Dividing keeps the test itself from overflowing; the channel check above rules out a zero
  // divisor. With 2 channels the limit is 4294967295 / 4 = 1073741823.
  if (rate < 1 || rate > UINT32_MAX / (2 * channels)) {
    char line[80];
    std::snprintf(line, sizeof line, "'rate' should be between 1 and %u with %u channels",
                  static_cast<unsigned>(UINT32_MAX / (2 * channels)), static_cast<unsigned>(channels));
    ti::ReportLine(line);
    return TONEPACK_ERROR_ARGUMENT;
  }
  if (sampleCount < 0 || sampleCount > (int64_t{UINT32_MAX} - 36) / 2) {
    ti::ReportLine("'sample_count' should be between 0 and 2147483629");
    return TONEPACK_ERROR_ARGUMENT;
  }
  // Allocation failure becomes a status, so no exception crosses the C interface; the unique_ptr
  // frees the writer on the early returns below.
  std::unique_ptr<tonepack_wav_writer> w(new (std::nothrow) tonepack_wav_writer);
  if (!w) return TONEPACK_ERROR_MEMORY;
  w->messages = messages;
  w->messagesUser = user;
  w->left = sampleCount;
  if (destination == Destination::kPath) {
    w->output.reset(new (std::nothrow) ti::OutputFile);
    if (!w->output) return TONEPACK_ERROR_MEMORY;
    if (!w->output->Open(path)) return TONEPACK_ERROR_OPEN;
  } else {
    w->sink = sink;
    w->sinkUser = sinkUser;
  }
  unsigned char header[kHeaderBytes];
  MakeHeader(channels, rate, static_cast<uint32_t>(sampleCount) * 2u, header);
  if (!w->Put(header, sizeof header)) return TONEPACK_ERROR_WRITE;
  *out = w.release();
  return TONEPACK_OK;
}

// Writes count samples, or zeros where samples is null.
tonepack_status Write(tonepack_wav_writer& w, const int16_t* samples, size_t count) {
  // 100000 samples go out as chunks of 65536 and 34464; a count of 0 writes nothing.
  while (count > 0) {
    const size_t n = count < kChunk ? count : kChunk;
    if (samples != nullptr) {
      for (size_t i = 0; i < n; ++i) {
        // Through unsigned, the shift works on the two's complement bits: -2 becomes 0xFFFE,
        // stored as FE FF.
        const auto v = static_cast<uint16_t>(samples[i]);
        w.bytes[2 * i] = static_cast<unsigned char>(v);
        w.bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
      }
      samples += n;
    } else {
      std::memset(w.bytes, 0, 2 * n);
    }
    w.left -= static_cast<int64_t>(n);
    count -= n;
    if (!w.Put(w.bytes, 2 * n)) return TONEPACK_ERROR_WRITE;
  }
  return TONEPACK_OK;
}

}  // namespace

extern "C" {

tonepack_status tonepack_wav_writer_open_path(tonepack_wav_writer** writer, const char* path,
                                              uint32_t channels, uint32_t rate,
                                              int64_t sample_count,
                                              tonepack_message_callback messages, void* user) {
  return Open(writer, Destination::kPath, path, nullptr, nullptr, channels, rate, sample_count,
              messages, user);
}

tonepack_status tonepack_wav_writer_open_sink(tonepack_wav_writer** writer,
                                              const tonepack_sink* sink, void* sink_user,
                                              uint32_t channels, uint32_t rate,
                                              int64_t sample_count,
                                              tonepack_message_callback messages, void* user) {
  return Open(writer, Destination::kSink, nullptr, sink, sink_user, channels, rate, sample_count,
              messages, user);
}

tonepack_status tonepack_wav_writer_write(tonepack_wav_writer* writer, const int16_t* samples,
                                          size_t count) {
  // Null samples must stop here, because Write takes null as a request for zeros.
  if (writer == nullptr || (samples == nullptr && count > 0)) return TONEPACK_ERROR_ARGUMENT;
  // Compared unsigned, so a huge count cannot turn negative; too long a write is refused whole.
  if (writer->finished || count > static_cast<uint64_t>(writer->left)) return TONEPACK_ERROR_STATE;
  return Write(*writer, samples, count);
}

tonepack_status tonepack_wav_writer_finish(tonepack_wav_writer* writer) {
  if (writer == nullptr) return TONEPACK_ERROR_ARGUMENT;
  if (writer->finished) return TONEPACK_ERROR_STATE;
  // Set before the padding, so even a finish that fails cannot be repeated.
  writer->finished = true;
  // With 10 samples declared and 7 written, 3 zero samples, 6 bytes, follow.
  const tonepack_status padded = Write(*writer, nullptr, static_cast<size_t>(writer->left));
  if (!writer->output) return padded;
  // Open's message sink ended with that call, so the stored callback is set up again for Close.
  const ti::MessageSink lines(writer->messages, writer->messagesUser);
  // The padding status is not needed here: Put returns true for a path.
  return writer->output->Close() ? TONEPACK_OK : TONEPACK_ERROR_WRITE;
}

// Pads nothing: without finish, a sink has received fewer bytes than the header declares.
void tonepack_wav_writer_close(tonepack_wav_writer* writer) { delete writer; }

}  // extern "C"
