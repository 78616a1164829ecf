// One size budget for the whole file: each block takes the step that
// minimises its squared error plus lambda times its exact bits, with one
// lambda for the whole file. A first pass sums, for every lambda of a fixed
// ladder, the bits the whole file would take; the lambda chosen is the
// smallest whose file fits.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tonepack::internal {

// The step that rounds every value to 0: a block all of whose values go to
// 0 costs the same at any step from there, and takes this one.
inline constexpr int32_t kSilentStep = 65535;

// The steps a block may take: every whole number up to where a step a
// quarter larger exceeds the next whole number, then each step about a
// quarter larger than the one before, up to 32767; kSilentStep last. So
// coarse a ladder costs little: near the best step the error plus lambda x
// bits changes as the square of the step's ratio to the best.
namespace ladder {
inline constexpr int32_t kStepRatio = 125;  // percent of the step before
constexpr int32_t Next(int32_t s) {
  const int32_t larger = (s * kStepRatio + 50) / 100;
  return larger > s + 1 ? larger : s + 1;
}
constexpr int CountSteps() {
  int n = 1;  // kSilentStep
  for (int32_t s = 1; s <= 32767; s = Next(s)) ++n;
  return n;
}
inline constexpr int kSteps = CountSteps();
struct Steps {
  int32_t steps[kSteps];
};
constexpr Steps MakeSteps() {
  Steps t{};
  int k = 0;
  for (int32_t s = 1; s <= 32767; s = Next(s)) t.steps[k++] = s;
  t.steps[k] = kSilentStep;
  return t;
}
inline constexpr Steps kTable = MakeSteps();
}  // namespace ladder

struct StepLadder {
  static constexpr int kCount = ladder::kSteps;
  static int32_t Step(int k) { return ladder::kTable.steps[k]; }
};

// The lambdas of the first pass: 2^-4 up to 2^36, 256 to each doubling
// (a file's bits change by well under 1% from one to the next), made by
// repeated multiplication so that every machine has the same ones.
class LambdaLadder {
 public:
  static constexpr int kDoublings = 40;
  static constexpr int kPerDoubling = 256;
  static constexpr int kCount = kDoublings * kPerDoubling + 1;
  static double Lambda(int j) { return Table().lambdas[j]; }

 private:
  struct Lambdas {
    double lambdas[kCount];
  };
  static const Lambdas& Table();
};

// What one block would cost and lose at a step.
struct StepCost {
  int32_t step = 0;
  uint64_t error = 0;  // squared, of the rounded values against the values
  int64_t bits = 0;    // exact, the block's header included
};

// The candidate steps of a block, ascending: the ladder's steps that leave
// some value, then the greatest common divisor of its values when that is
// no ladder step (it loses nothing), then kSilentStep.
inline constexpr int kMaxCandidates = ladder::kSteps + 1;
struct Candidates {
  int32_t steps[kMaxCandidates];
  int count = 0;
  int ladder = 0;  // the ladder's steps among them, first
};

// The ladder's step at which a value's squared error and lambda times its
// bits balance, as the square of a step is about 8.66 lambda: its index
// among the ladder's steps below kSilentStep.
int BalancedIndex(double lambda);

// ChooseCandidate, below, with the balance given: balanced, its index among
// all the ladder's steps below kSilentStep.
template <typename CostOf>
int ChooseCandidateFrom(const Candidates& c, double lambda, int balanced, CostOf&& costOf) {
  int best = -1;
  double least = 0.0;
  int32_t bestStep = 0;
  const auto take = [&](int i, const StepCost& cost) {
    const double j = static_cast<double>(cost.error) + lambda * static_cast<double>(cost.bits);
    if (best < 0 || j < least || (j == least && cost.step > bestStep)) {
      best = i;
      least = j;
      bestStep = cost.step;
    }
  };
  for (int i = c.ladder; i < c.count; ++i) take(i, costOf(i));
  if (c.ladder == 0) return best;
  const int start = balanced < c.ladder - 1 ? balanced : c.ladder - 1;
  take(start, costOf(start));
  for (int i = start - 1; i >= 0; --i) {
    const StepCost& cost = costOf(i);
    take(i, cost);
    if (lambda * static_cast<double>(cost.bits) > least) break;
  }
  for (int i = start + 1; i < c.ladder; ++i) {
    const StepCost& cost = costOf(i);
    take(i, cost);
    if (static_cast<double>(cost.error) > least) break;
  }
  return best;
}

// The candidate a block takes at lambda: the least error + lambda x bits,
// the larger step on a tie, among those measured by this search. It
// measures the extra candidates and the ladder's step at the balance, then
// smaller steps until one's lambda x bits alone passes the best so far,
// then larger ones until one's error alone does: as a step grows its bits
// fall and its error grows, so the rest could not win. costOf(i) gives the
// cost of candidate i (asked at most once each). The same search over
// costs gathered beforehand chooses alike.
template <typename CostOf>
int ChooseCandidate(const Candidates& c, double lambda, CostOf&& costOf) {
  // The balance among the first c.ladder steps is the lesser of that among
  // them all and the last of them.
  return ChooseCandidateFrom(c, lambda, BalancedIndex(lambda), costOf);
}

// A block's cost at each of its candidates, measured when first asked for.
class BlockCosts {
 public:
  virtual ~BlockCosts() = default;
  // Forgets every cost: a new block of count candidates.
  void Reset(int count) {
    for (int i = 0; i < count; ++i) known[i] = 0;
  }
  const StepCost& operator()(int i) {
    if (known[i] == 0) {
      costs[i] = Measure(i);
      known[i] = 1;
    }
    return costs[i];
  }
  bool Known(int i) const { return known[i] != 0; }
  // Candidate i costs cost, measured elsewhere.
  void Set(int i, const StepCost& cost) {
    costs[i] = cost;
    known[i] = 1;
  }

 protected:
  virtual StepCost Measure(int i) = 0;

 private:
  StepCost costs[kMaxCandidates];
  uint8_t known[kMaxCandidates] = {};
};

// The first pass's sums: for every lambda of the ladder, the bits of every
// block added so far.
class RatePlan {
 public:
  // Makes the storage; false when it cannot be had.
  bool Init();
  // Adds a block's bits at the lambdas [from, to) of the ladder alone,
  // measuring only the candidates the choices there look at.
  void AddWithin(const Candidates& candidates, BlockCosts& costs, int from, int to);
  // Adds what another plan of the same input gathered.
  void Merge(const RatePlan& other);
  // The bits of the whole stream at lambda j, of blocks added at j.
  int64_t BitsAt(int j) const;
  // The smallest lambda at which the stream takes at most allowed bits, or
  // the largest when none does; its index.
  int Choose(int64_t allowed) const { return ChooseWithin(allowed, 0, LambdaLadder::kCount).index; }
  // Choose among the lambdas [from, to): the first there whose stream
  // fits, and whether one does.
  struct Choice {
    int index;
    bool fits;
  };
  Choice ChooseWithin(int64_t allowed, int from, int to) const;

 private:
  void AddRange(int from, int to, int64_t bits);  // lambdas [from, to)
  int Chosen(const Candidates& c, BlockCosts& costs, int j) const;
  void Segment(const Candidates& c, BlockCosts& costs, int lo, int a, int hi, int b);

  struct Free {
    void operator()(int64_t* p) const { std::free(p); }
  };
  // Differences of neighbouring lambdas' bits: zeros from the system, whose
  // pages a plan that follows a few lambdas alone never touches.
  std::unique_ptr<int64_t[], Free> differences;
  int touchedFrom = LambdaLadder::kCount + 1;  // the differences touched, [from, to]
  int touchedTo = -1;
};

}  // namespace tonepack::internal
