// The Packer with its internal steps opened up for the tests.
#pragma once

#include "coding/packer.h"

using namespace tonepack::internal;

namespace encoder_test {

class TestPacker : public Packer {
 public:
  using Packer::Packer;
  using Packer::EstimateBits;
  using Packer::FitsBudget;
  using Packer::GatherAllColumnStats;
  using Packer::GatherColumnStats;
  using Packer::StatsOf;
  using Packer::PackColumn;
  using Packer::PackColumns;
  using Packer::QuantiseAndWriteHeader;
  using Packer::QuantiseBlock;

  using Packer::bitWriter;
  using Packer::block;
  using Packer::blockSize;
  using Packer::maxMagnitude;
  using Packer::maxPositive;
};

}  // namespace encoder_test
