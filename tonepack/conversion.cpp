/*
 * Turns a sound file into an ACM file. RunConverter parses the command line and builds a
 * Conversion, whose Prepare must succeed before Run: it opens both files, writes the header and
 * works out the block size and bit budget. Run then passes samples through the coder, clips the
 * results to 16 bits and hands full blocks to the packer, which writes to the shared output
 * stream. The exit status is 2 for a refused command line, 1 for a failed conversion and 0
 * otherwise.
 */
#include "tonepack/conversion.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "analysis/coder.h"
#include "encoder/packer.h"
#include "sound/acm_format.h"
#include "sound/output_file.h"
#include "sound/sound_file.h"
#include "tonepack/command_line.h"

namespace {

constexpr const char* kVersion = "v1.0 beta";
constexpr int32_t kChunk = 65536;

class Conversion {
 public:
  explicit Conversion(const ConverterSettings& settings) : s(settings) {}
  ~Conversion() { Release(); }

  bool Prepare();
  // Streams the whole input through the coder into packed blocks and prints
  // the report; false when the output could not be written.
  bool Run();

 private:
  std::unique_ptr<Coder> MakeCoder() const;
  // Ends the output: the packer goes first, since its destructor may still
  // write. False, after the error lines, when the stream failed.
  bool CloseOutput();
  void Release();

  // Kept by reference, so the settings must outlive the object.
  const ConverterSettings& s;
  SoundFilePtr input;
  OutputFile output;
  std::unique_ptr<Coder> coder;
  std::unique_ptr<Packer> packer;
  std::unique_ptr<int16_t[]> sampleChunk;
  std::unique_ptr<int32_t[]> coderOutput;
  std::unique_ptr<int16_t[]> blockBuffer;
  int32_t samples = 0;
  int32_t columns = 0;
  int32_t blockSize = 0;
  int32_t bitsPerBlock = 0;
};

std::unique_ptr<Coder> Conversion::MakeCoder() const {
  // A length beyond the coder's 32-bit field stays too long to build.
  const int32_t length =
      s.filter_length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s.filter_length);
  // Only C gets a filter file; a letter other than O and C selects CoderD. With nothrow, lack of
  // memory gives a null that Prepare checks.
  switch (s.filterDesign) {
    case 'O':
      return std::unique_ptr<Coder>(new (std::nothrow) CoderO(s.levels, length));
    case 'C':
      return std::unique_ptr<Coder>(new (std::nothrow) CoderC(s.levels, 0, s.filterFile));
    default:
      return std::unique_ptr<Coder>(new (std::nothrow) CoderD(s.levels, length));
  }
}

bool Conversion::Prepare() {
  input.reset(OpenSoundFile(s.inputPath, s.inputType));
  if (!input) {
    // Keeps the banner ahead of the error line when both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "Cannot open input file.\n");
    return false;
  }
  if (!output.Open(s.outputPath, s.inputPath)) return false;
  coder = MakeCoder();
  if (!coder || !coder->Init()) {
    ReportError("Cannot create coder", nullptr);
    return false;
  }

  samples = input->samplesLeft;
  // 7 levels give 128 columns, and with 16 subblocks a block of 2048 values.
  columns = int32_t{1} << s.levels;
  blockSize = columns * s.subblocks;

  AcmHeader header;
  header.sampleCount = static_cast<uint32_t>(samples);
  header.channels = s.channels;
  header.rate = s.rate;
  header.levels = s.levels;
  header.subblocks = s.subblocks;
  unsigned char bytes[kAcmHeaderSize];
  AcmWriteHeader(header, bytes);
  const size_t written = std::fwrite(bytes, 1, sizeof bytes, output.stream());
  (void)written;  // a failed write shows up when the stream is closed

  if (s.percents == -1.0) {
    bitsPerBlock = -1;
  } else if (samples == 0) {
    bitsPerBlock = 0;
  } else {
    const double bits = input->is16Bit ? 16 : 8;
    const double blocks = std::ceil(static_cast<double>(samples) / blockSize);
    // Spreads the allowed share of the input over the blocks, the padded last one included: 30000
    // 16-bit samples in blocks of 2048 make 15 blocks, so 50 percent gives 16000 bits each.
    bitsPerBlock = static_cast<int32_t>(bits * samples / blocks * s.percents * 0.01);
  }

  packer.reset(new (std::nothrow) Packer(output.stream(), columns, s.subblocks, bitsPerBlock));
  if (!packer || !packer->Init()) {
    ReportError("Cannot create packer", nullptr);
    return false;
  }

  sampleChunk.reset(new (std::nothrow) int16_t[kChunk]);
  coderOutput.reset(new (std::nothrow) int32_t[kChunk]);
  blockBuffer.reset(new (std::nothrow) int16_t[blockSize]);
  if (!sampleChunk || !coderOutput || !blockBuffer) {
    ReportError("Cannot allocate memory", nullptr);
    return false;
  }
  return true;
}

bool Conversion::Run() {
  std::printf("Input type: %s\t%ld samples\n", input->TypeName(),
              static_cast<long>(input->sampleCount));
  const int64_t blocks = static_cast<int64_t>(std::ceil(static_cast<double>(samples) / blockSize));
  int64_t leftToPack = blocks * blockSize;
  // The coder holds back Delay values; feeding as many zeros after the input
  // brings out exactly one value per sample.
  int64_t toFeed = static_cast<int64_t>(coder->Delay()) + samples;
  int32_t blockFill = 0;
  int64_t truncatedCount = 0;
  int32_t largestClipped = 0;
  int32_t smallestClipped = 0;
  int16_t* block = blockBuffer.get();
  while (toFeed > 0) {
    const int32_t n = toFeed < kChunk ? static_cast<int32_t>(toFeed) : kChunk;
    input->Read(sampleChunk.get(), n);
    // While the coder fills its delay, m can be smaller than n. Blocks also fill across chunk
    // boundaries, which is why blockFill lives outside the loop.
    const int32_t m = coder->Process(sampleChunk.get(), n, coderOutput.get());
    const int32_t* values = coderOutput.get();
    for (int32_t i = 0; i < m; ++i) {
      const int32_t v = values[i];
      if (v > 32767) {
        block[blockFill] = 32767;
        ++truncatedCount;
        if (v > largestClipped) largestClipped = v;
      } else if (v < -32768) {
        block[blockFill] = -32768;
        ++truncatedCount;
        if (v < smallestClipped) smallestClipped = v;
      } else {
        block[blockFill] = static_cast<int16_t>(v);
      }
      if (++blockFill == blockSize) {
        packer->PackBlock(block);
        output.CheckWrites();
        leftToPack -= blockSize;
        blockFill = 0;
      }
    }
    std::printf("#");
    toFeed -= n;
  }
  if (blockFill > 0) {
    // 30000 samples in blocks of 2048 leave 1328 values in the fifteenth; zeros fill the other
    // 720, as PackBlock takes whole blocks and values left from the block before would be packed
    // too.
    std::memset(block + blockFill, 0, sizeof(int16_t) * static_cast<size_t>(blockSize - blockFill));
    packer->PackBlock(block);
    leftToPack -= blockSize;
  }
  std::printf("#\n");
  if (leftToPack != 0) std::printf("Something went wrong: left_to_pack=%ld\n", static_cast<long>(leftToPack));

  // Finish must come before CloseOutput, which destroys the packer; the header is added because
  // the packer did not write it.
  const int64_t size = packer->Finish() + kAcmHeaderSize;
  if (!CloseOutput()) return false;
  std::printf("Output file size: %ld\n", static_cast<long>(size));
  const double bits = input->is16Bit ? 16 : 8;
  const double rate = samples > 0 ? size * 8.0 / samples : 0.0;
  std::printf("Compression rate: %6.3f bits per sample (%6.2f%% of original file)\n", rate,
              rate / bits * 100);
  if (truncatedCount > 0) {
    // Widened to 64 bits because negating the lowest int32_t would overflow. Clipped values of
    // 40000 and -45000 report -45000; on a tie the positive one wins.
    const int32_t reported = largestClipped >= -static_cast<int64_t>(smallestClipped)
                                 ? largestClipped
                                 : smallestClipped;
    std::printf("Warning: %ld coefficients were truncated. Max. truncated value: %ld\n",
                static_cast<long>(truncatedCount), static_cast<long>(reported));
    std::printf("Fade out your signal to fit into [-32768;+32767] interval.\n");
  }
  return true;
}

bool Conversion::CloseOutput() {
  packer.reset();
  return output.Close();
}

// Runs after CloseOutput too, and after a Prepare that failed halfway, so each step must bear
// having nothing left to do. The packer still goes before the output.
void Conversion::Release() {
  packer.reset();
  output.Close();
  coder.reset();
  input.reset();
  sampleChunk.reset();
  coderOutput.reset();
  blockBuffer.reset();
}

}  // namespace

int RunConverter(int argc, char** argv) {
  std::printf("Sound to ACM converter %s\n", kVersion);
  ConverterSettings settings;
  const int parsed = ParseCommandLine(argc, argv, &settings);
  if (parsed == 0) PrintUsage();
  // Any result but 1 ends here; only 0 prints the usage text first.
  if (parsed != 1) return 2;
  Conversion conversion(settings);
  if (!conversion.Prepare()) return 1;
  return conversion.Run() ? 0 : 1;
}
