#include "encoder/rate_control.h"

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

int BalancedIndex(double lambda, int count) {
  // error s^2 / 12 a value against lambda / ln 2 a halving of the step.
  const double balanced = std::sqrt(lambda * 8.656170245333781);
  int lo = 0;
  int hi = count - 1;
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
  differences.reset(new (std::nothrow) int64_t[LambdaLadder::kCount + 1]());
  return differences != nullptr;
}

void RatePlan::AddRange(int from, int to, int64_t bits) {
  differences[from] += bits;
  differences[to] -= bits;
}

// The choice is the same candidate over a run of lambdas (its error and
// bits are a line in lambda, the least of lines is the one least over an
// interval), so halving a run finds every change of choice in it.
int RatePlan::Chosen(const Candidates& c, const StepCost* costs, int j) const {
  return ChooseCandidate(c, LambdaLadder::Lambda(j),
                         [costs](int i) -> const StepCost& { return costs[i]; });
}

void RatePlan::Segment(const Candidates& c, const StepCost* costs, int lo, int a, int hi, int b) {
  if (a == b || hi - lo == 1) {
    AddRange(lo, hi, costs[a].bits);
    return;
  }
  const int mid = (lo + hi) / 2;
  const int m = Chosen(c, costs, mid);
  Segment(c, costs, lo, a, mid, m);
  Segment(c, costs, mid, m, hi, b);
}

namespace {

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

// The choice at a lambda stays until a candidate of fewer bits overtakes
// it, where their lines cross: the run up to the first such crossing is
// taken whole once the choice at its end agrees, and halved otherwise.
void RatePlan::Add(const Candidates& c, const StepCost* costs) {
  const int count = LambdaLadder::kCount;
  int j = 0;
  int chosen = Chosen(c, costs, 0);
  while (j < count) {
    const StepCost& now = costs[chosen];
    double crossing = LambdaLadder::Lambda(count - 1) * 2.0;
    for (int k = 0; k < c.count; ++k) {
      if (costs[k].bits >= now.bits) continue;
      const double at = (static_cast<double>(costs[k].error) - static_cast<double>(now.error)) /
                        static_cast<double>(now.bits - costs[k].bits);
      crossing = at < crossing ? at : crossing;
    }
    int end = FirstAtOrAbove(crossing);
    end = end > j ? end : j + 1;
    end = end < count ? end : count;
    const int atEnd = end - 1 > j ? Chosen(c, costs, end - 1) : chosen;
    if (atEnd == chosen) {
      AddRange(j, end, now.bits);
    } else {
      Segment(c, costs, j, chosen, end - 1, atEnd);
      AddRange(end - 1, end, costs[atEnd].bits);
    }
    j = end;
    if (j < count) chosen = Chosen(c, costs, j);
  }
}

void RatePlan::Merge(const RatePlan& other) {
  for (int j = 0; j <= LambdaLadder::kCount; ++j) differences[j] += other.differences[j];
}

int64_t RatePlan::BitsAt(int j) const {
  int64_t bits = 0;
  for (int i = 0; i <= j; ++i) bits += differences[i];
  return bits;
}

int RatePlan::Choose(int64_t allowed) const {
  int64_t bits = 0;
  for (int j = 0; j < LambdaLadder::kCount; ++j) {
    bits += differences[j];
    if (bits <= allowed) return j;
  }
  return LambdaLadder::kCount - 1;
}

}  // namespace tonepack::internal
