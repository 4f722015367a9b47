// Linear interpolation over points taken in x order; a query outside the
// points' range (ends included) is a RangeError. Queries cost a binary search.
#pragma once

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavrik/core/errors.hpp"
#include "tavrik/core/text.hpp"

namespace tavrik::optimizer {

class LinearInterpolator {
 public:
  // `x` and `y` of equal length, at least two points; ValueError otherwise.
  LinearInterpolator(std::vector<double> x, std::vector<double> y) {
    if (x.size() != y.size()) throw ValueError("x and y arrays must be equal in length");
    if (x.size() < 2) throw ValueError("x and y arrays must have at least 2 entries");
    if (!std::is_sorted(x.begin(), x.end())) {
      std::vector<std::size_t> order(x.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
      std::vector<double> xs, ys;
      xs.reserve(x.size());
      ys.reserve(y.size());
      for (std::size_t i : order) {
        xs.push_back(x[i]);
        ys.push_back(y[i]);
      }
      x = std::move(xs);
      y = std::move(ys);
    }
    x_ = std::move(x);
    y_ = std::move(y);
  }

  double operator()(double q) const {
    if (q < x_.front()) {
      throw RangeError(fmt::format("A value ({}) in x_new is below the interpolation range ({}).",
                                   repr(q), repr(x_.front())));
    }
    if (q > x_.back()) {
      throw RangeError(fmt::format("A value ({}) in x_new is above the interpolation range ({}).",
                                   repr(q), repr(x_.back())));
    }
    auto hi = std::lower_bound(x_.begin(), x_.end(), q);
    std::size_t j = static_cast<std::size_t>(hi - x_.begin());
    if (x_[j] == q) return y_[j];
    const std::size_t i = j - 1;
    const double t = (q - x_[i]) / (x_[j] - x_[i]);
    return y_[i] + t * (y_[j] - y_[i]);
  }

 private:
  std::vector<double> x_;
  std::vector<double> y_;
};

}  // namespace tavrik::optimizer
