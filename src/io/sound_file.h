// Sound input: every kind of input file delivers signed 16-bit samples,
// chunk by chunk, in file order, through one interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "io/messages.h"
#include "format/input_stream.h"

namespace tonepack::internal {

// Type codes shared by both command lines ("-8", "-16", "-wav", "-acm").
enum class SoundFileType : int {
  Auto = 0,   // detect: WAV, then ACM, then raw 16-bit
  Raw8 = 1,   // headerless unsigned 8-bit PCM
  Raw16 = 2,  // headerless signed 16-bit little-endian PCM
  Wav = 3,    // RIFF WAVE with PCM data
  Acm = 4,    // ACM compressed sound
};

class SoundFile {
 public:
  virtual ~SoundFile();

  // OpenFile with report true.
  virtual bool Open();
  // Opens the file and reads its header. With report false the reader stays
  // silent about failures that only mean "not my kind of file".
  virtual bool OpenFile(bool report) = 0;
  virtual SoundFileType Type() const = 0;
  // Stores at most count samples at the front of buffer, sets the rest of the
  // count elements to 0, lowers samplesLeft by the number stored and returns
  // it. A return below count means the data has ended, or (damaged ACM
  // block) that this call could get no more.
  virtual int Read(int16_t* buffer, int count) = 0;
  // Passes over the next count samples, which Read would have delivered
  // into scratch (room for count); a reader whose samples lie at known
  // places seeks past them instead.
  virtual void Skip(int16_t* scratch, int count) { Read(scratch, count); }
  // Puts the reader at sample (0 to sampleCount) as if that many samples
  // had been read, where its samples can be found without reading those
  // before; false, the position as before, when it cannot (a stream that
  // cannot seek, or a reader that can only read on).
  virtual bool Seek(int32_t sample) {
    (void)sample;
    return false;
  }

  const char* Path() const { return path.get(); }
  // Opens location instead of the path, which still names the file in
  // messages (a copy of standard input, say). False when it cannot be copied.
  bool SetLocation(const char* location);
  // Opens the stream with opener(context) instead of by a path: a stream
  // over memory or a caller's callbacks, a new one at the start for each
  // open. Such a stream is read and closed like a file's.
  using StreamOpener = std::unique_ptr<InputStream> (*)(void* context);
  void SetOpener(StreamOpener open, void* context) {
    opener = open;
    openerContext = context;
  }

  // True after OpenFile found a file of its kind that it cannot use (and
  // said why), as opposed to a file of another kind: detection stops there.
  bool Refused() const { return refused; }
  // True once a read of the open stream failed (an error, not its end):
  // what Read delivered since then is not the file's.
  bool StreamFailed() const { return file && file->Failed(); }

  int32_t sampleCount = 0;  // all channels together
  int32_t samplesLeft = 0;  // not yet delivered by Read
  int is16Bit = 1;
  // What the file's header says, where it has one; only labels the samples,
  // which every reader delivers interleaved as stored.
  uint32_t channels = 1;
  uint32_t rate = 22050;

 protected:
  explicit SoundFile(const char* path);

  // Opens path "rb" (or the opener's stream). A directory is refused with
  // EISDIR's text (fopen accepts one for reading). Reports when asked.
  bool OpenForReading(bool report);

  std::unique_ptr<InputStream> file;
  std::unique_ptr<char[]> path;  // owned copy; null if the copy failed
  std::unique_ptr<char[]> location;  // what to open, when not path
  StreamOpener opener = nullptr;
  void* openerContext = nullptr;
  bool refused = false;
};

// Headerless PCM; also the base of the WAV reader, which keeps its Read.
class RawSoundFile : public SoundFile {
 public:
  RawSoundFile(const char* path, int bits);

  bool OpenFile(bool report) override;
  SoundFileType Type() const override;
  int Read(int16_t* buffer, int count) override;
  void Skip(int16_t* scratch, int count) override;
  bool Seek(int32_t sample) override;

 protected:
  // OpenForReading, then measures the file (64-bit positions), leaving the
  // stream at the start.
  bool OpenAndMeasure(bool report, int64_t* size);
  // Where the sample data starts in the file.
  int64_t dataStart = 0;
  // Sets the counts for bytes of sample data (an odd last byte of 16-bit
  // data dropped); false, after "File too large", when they do not fit.
  bool TakeDataBytes(int64_t bytes);
};

// Makes and opens the reader for type; for Auto tries WAV, ACM and raw
// 16-bit quietly, in that order, and stops at a file that a reader knows as
// its kind but refuses, or at a stream that fails (a source that cannot go
// back to its start fails the next try; raw data is never guessed from it).
// Returns none when the file cannot be used; the readers have printed why,
// the caller prints its own line. With a location the file is opened there
// and named path in messages.
SoundFile* OpenSoundFile(const char* path, SoundFileType type, const char* location = nullptr);
// The same for a stream that opener makes; name names it in messages.
SoundFile* OpenSoundStream(const char* name, SoundFileType type, SoundFile::StreamOpener opener,
                           void* context);

using SoundFilePtr = std::unique_ptr<SoundFile>;

}  // namespace tonepack::internal
