// The plain packer: quantises each block of subband values with one step,
// writes the block header and then every column in the mode its statistics
// select, through a BitWriter that leaves out the stream's trailing zeros.
//
// Use: construct on the output stream (already past the 14-byte header),
// Init, PackBlock once per block, Finish, delete; then close the stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "coding/bit_writer.h"

namespace tonepack::internal {

// One escape mode as the packer writes it: the code of value v is
// codes[v + k], the code's bits in the high byte (sent low bit first) and its
// length in the low byte. The one-bit code for two zeros of a pair-escape
// mode is not in the table.
struct EscapeMode {
  int8_t mode;
  int pairs;  // 1: pair-escape mode, 0: single-escape mode
  int8_t k;   // the mode codes -k .. k
  uint16_t codes[9];
};

extern const EscapeMode EscapeModeTable[8];

// Column statistics that select the mode: largest magnitude M, largest
// positive value P, count U of +1 and -1, count Z of zeros, and the zero
// pairs D that a pair-escape mode would code (a zero in the last row pairs
// with the guard row).
struct ColumnStats {
  int32_t m = 0;
  int32_t p = 0;
  int32_t u = 0;
  int32_t z = 0;
  int32_t d = 0;
};

class Packer {
 public:
  // Stores the shape and the budget and allocates nothing. columns is
  // 2^levels (1 to 32768), rows the subblocks (1 to 4095); budget is the
  // number of bits a block's estimated values may take, or -1 for no limit
  // (lossless). output is not owned.
  Packer(std::FILE* output, int32_t columns, int32_t rows, int32_t budget);
  // Flushes the stream once more (after Finish this writes nothing) and
  // frees the storage; does not close output.
  virtual ~Packer();

  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Makes all storage; false when an allocation fails.
  bool Init();
  // Quantises and writes one block of blockSize values in row-major order
  // (value i in column i mod columns). values is left unchanged.
  void PackBlock(const int16_t* values);
  // Ends the bit stream and returns the bytes written after the header.
  int64_t Finish();
  // The stream's writer: without an output, the stream is taken from it.
  BitWriter& Bits() { return *bitWriter; }

 protected:
  // Copies values into block with the per-column maxima, chooses the step
  // and writes the quantised block and its header.
  void QuantiseBlock(const int16_t* values);
  // The step: the divisor of the block's values (1 for a block of zeros) or,
  // under a budget, the smallest step from there whose estimate fits.
  int32_t ChooseStep() const;
  // Estimated bits of the block's values at this step (1 or more), priced
  // from the per-column maxima as the quantisation rule leaves them.
  virtual double EstimateBits(int32_t step) const;
  // Whether EstimateBits(step) <= limit, which is all the step search asks;
  // decided in whole sixths of a bit where that gives the same answer.
  bool FitsBudget(int32_t step, double limit) const;
  // Six times EstimateBits(step) / rows, exactly: a whole number of sixths
  // of a bit. Only asked for where SixthsHold(step).
  virtual int64_t SixthsPerRow(int32_t step) const;
  virtual bool SixthsHold(int32_t step) const {
    (void)step;
    return true;
  }
  // Divides block by step (truncating) and puts power and step.
  void QuantiseAndWriteHeader(int32_t step);

  // Every column in order, their statistics gathered first in one pass
  // over the rows.
  void PackColumns();
  // The statistics of column j, down its rows: the reference that the pass
  // over the rows is held to.
  ColumnStats GatherColumnStats(int32_t j) const;
  // Every column's statistics, row by row, into the per-column arrays.
  void GatherAllColumnStats();
  ColumnStats StatsOf(int32_t j) const {
    return {statM[j], statP[j], statU[j], statZ[j], statD[j]};
  }
  // Chooses the mode of column j of the quantised block from its statistics
  // and writes it.
  void PackColumn(int32_t j, const ColumnStats& stats);
  void WriteEscapeColumn(int32_t j, const EscapeMode& e);
  void WriteLinearColumn(int32_t j, int width);
  // A column in grouped mode kMode (19, 22 or 29).
  template <int kMode>
  void WriteGroupedColumn(int32_t j);

  // Value of row r of column j; rows rows and rows + 1 are the zero guard
  // rows that the pair test and the last group read.
  int32_t At(int32_t r, int32_t j) const { return block[r * columns + j]; }

  std::FILE* output;
  std::unique_ptr<BitWriter> bitWriter;
  int32_t rows;
  int32_t columns;
  int32_t blockSize;
  // blockSize values, then two rows of zeros that are never written.
  std::unique_ptr<int16_t[]> block;
  std::unique_ptr<int32_t[]> maxMagnitude;  // per column, 0 to 32768
  std::unique_ptr<int16_t[]> maxPositive;   // per column, 0 when none is positive
  // Per column: ColumnStats as arrays, and whether the last row gathered
  // was the second zero of a counted pair.
  std::unique_ptr<int32_t[]> statM, statP, statU, statZ, statD, statPaired;
  int32_t budget;
  // Whether the sum EstimateBits makes in doubles is within a twelfth of a
  // bit of the exact one, whatever the maxima.
  bool sumsCloseToExact = false;
};

// The mode of a column of rows values with these statistics: 0, a linear
// width 3 to 16, an escape mode or a grouped mode 19, 22 or 29.
int ChooseColumnMode(const ColumnStats& s, int32_t rows);

}  // namespace tonepack::internal
