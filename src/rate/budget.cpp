// The budget's tables and sums: the ladder of lambdas, the plan's bits at
// each lambda, and the step each block chooses at a lambda.
#include "rate/budget.h"

#include <cmath>
#include <new>

namespace tonepack::internal {

const LambdaLadder::Lambdas& LambdaLadder::Table() {
  static const Lambdas table = [] {
    Lambdas t{};
    // 2^(1/256), rounded to double; doublings are exact.
    constexpr double kRatio = 1.0027112750502025;
    double start = 0.0625;
    for (int d = 0; d < kDoublings; ++d) {
      double lambda = start;
      for (int i = 0; i < kPerDoubling; ++i) {
        t.lambdas[d * kPerDoubling + i] = lambda;
        lambda *= kRatio;
      }
      start *= 2.0;
    }
    t.lambdas[kCount - 1] = start;
    return t;
  }();
  return table;
}

int BalancedIndex(double lambda) {
  // error s^2 / 12 a value against lambda / ln 2 a halving of the step.
  const double balanced = std::sqrt(lambda * 8.656170245333781);
  int lo = 0;
  int hi = StepLadder::kCount - 2;  // kSilentStep aside
  if (StepLadder::Step(hi) <= balanced) return hi;
  if (StepLadder::Step(0) >= balanced) return 0;
  while (hi - lo > 1) {  // Step(lo) < balanced <= Step(hi)
    const int mid = (lo + hi) / 2;
    if (StepLadder::Step(mid) < balanced) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool RatePlan::Init() {
  differences.reset(static_cast<int64_t*>(std::calloc(LambdaLadder::kCount + 1, sizeof(int64_t))));
  touchedFrom = LambdaLadder::kCount + 1;
  touchedTo = -1;
  return differences != nullptr;
}

void RatePlan::AddRange(int from, int to, int64_t bits) {
  differences[from] += bits;
  differences[to] -= bits;
  touchedFrom = from < touchedFrom ? from : touchedFrom;
  touchedTo = to > touchedTo ? to : touchedTo;
}

namespace {

// Each lambda's BalancedIndex.
struct Balances {
  uint8_t index[LambdaLadder::kCount];
};
static_assert(StepLadder::kCount <= 256);

const Balances& BalanceTable() {
  static const Balances table = [] {
    Balances t{};
    for (int j = 0; j < LambdaLadder::kCount; ++j) {
      t.index[j] = static_cast<uint8_t>(BalancedIndex(LambdaLadder::Lambda(j)));
    }
    return t;
  }();
  return table;
}

// ChooseCandidate at lambda j of the ladder.
template <typename CostOf>
int ChooseAt(const Candidates& c, int j, CostOf&& costOf) {
  return ChooseCandidateFrom(c, LambdaLadder::Lambda(j), BalanceTable().index[j], costOf);
}

// The first lambda of the ladder at or above lambda, or kCount.
int FirstAtOrAbove(double lambda) {
  int lo = 0;
  int hi = LambdaLadder::kCount;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (LambdaLadder::Lambda(mid) < lambda) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

// The choice is the same candidate over a run of lambdas (its error and
// bits are a line in lambda, the least of lines is the one least over an
// interval), so halving a run finds every change of choice in it.
int RatePlan::Chosen(const Candidates& c, BlockCosts& costs, int j) const {
  return ChooseAt(c, j, [&costs](int i) -> const StepCost& { return costs(i); });
}

void RatePlan::Segment(const Candidates& c, BlockCosts& costs, int lo, int a, int hi, int b) {
  if (a == b || hi - lo == 1) {
    AddRange(lo, hi, costs(a).bits);
    return;
  }
  const int mid = (lo + hi) / 2;
  const int m = Chosen(c, costs, mid);
  Segment(c, costs, lo, a, mid, m);
  Segment(c, costs, mid, m, hi, b);
}

// The choice at a lambda stays until a candidate of fewer bits overtakes
// it, where their lines cross: the run up to the first such crossing is
// taken whole once the choice at its end agrees, and halved otherwise. The
// crossing is looked for among the candidates measured so far, which the
// search at the run's start has measured around its choice; one missed
// only makes the run end in halving.
void RatePlan::AddWithin(const Candidates& c, BlockCosts& costs, int from, int to) {
  int j = from;
  int chosen = Chosen(c, costs, j);
  while (j < to) {
    const StepCost now = costs(chosen);
    double crossing = LambdaLadder::Lambda(LambdaLadder::kCount - 1) * 2.0;
    for (int k = 0; k < c.count; ++k) {
      if (!costs.Known(k)) continue;
      const StepCost& other = costs(k);
      if (other.bits >= now.bits) continue;
      const double at = (static_cast<double>(other.error) - static_cast<double>(now.error)) /
                        static_cast<double>(now.bits - other.bits);
      crossing = at < crossing ? at : crossing;
    }
    int end = FirstAtOrAbove(crossing);
    end = end > j ? end : j + 1;
    end = end < to ? end : to;
    const int atEnd = end - 1 > j ? Chosen(c, costs, end - 1) : chosen;
    if (atEnd == chosen) {
      AddRange(j, end, now.bits);
    } else {
      Segment(c, costs, j, chosen, end - 1, atEnd);
      AddRange(end - 1, end, costs(atEnd).bits);
    }
    j = end;
    if (j < to) chosen = Chosen(c, costs, j);
  }
}

void RatePlan::Merge(const RatePlan& other) {
  for (int j = other.touchedFrom; j <= other.touchedTo; ++j) differences[j] += other.differences[j];
  touchedFrom = other.touchedFrom < touchedFrom ? other.touchedFrom : touchedFrom;
  touchedTo = other.touchedTo > touchedTo ? other.touchedTo : touchedTo;
}

int64_t RatePlan::BitsAt(int j) const {
  // Only the differences touched are other than 0.
  int64_t bits = 0;
  for (int i = touchedFrom; i <= j && i <= touchedTo; ++i) bits += differences[i];
  return bits;
}

RatePlan::Choice RatePlan::ChooseWithin(int64_t allowed, int from, int to) const {
  int64_t bits = BitsAt(from) - differences[from];
  for (int j = from; j < to; ++j) {
    bits += differences[j];
    if (bits <= allowed) return {j, true};
  }
  return {to - 1, false};
}

}  // namespace tonepack::internal
