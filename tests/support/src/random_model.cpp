/*
 * Generates a model spec by letting generateModel draw its choices from a Mersenne Twister seeded
 * with seed, so a given seed always produces the same sequence of draws.
 */
#include "nq_test/random_model.h"

#include <random>

#include "zft/writer/model_generator.h"

namespace nq_test {
namespace {

class RandomChoices : public vantorel::zft::writer::ModelChoices {
 public:
  explicit RandomChoices(uint32_t seed) : rng_(seed) {}
  uint32_t word() override { return static_cast<uint32_t>(rng_()); }
  // The range is inclusive: upTo(3) may return 0, 1, 2 or 3.
  uint32_t upTo(uint32_t n) override { return std::uniform_int_distribution<uint32_t>(0, n)(rng_); }

 private:
  std::mt19937 rng_;
};

}  // namespace

vantorel::zft::writer::ModelSpec randomModel(uint32_t seed, uint32_t version) {
  RandomChoices choices(seed);
  return vantorel::zft::writer::generateModel(version, choices);
}

}  // namespace nq_test
