// The flight controller's arithmetic and loops, with a fake clock, and its settings record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tarvik/config/config.hpp"
#include "tarvik/control/models.hpp"
#include "tarvik/control/pd_control.hpp"
#include "tarvik/core/errors.hpp"

namespace tc = tarvik::control;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Angles in degrees; expected is the signed turn from heading to target.
struct Turn {
  double heading, target, expected;
};

class YawError : public ::testing::TestWithParam<Turn> {};

TEST_P(YawError, WrapsWithTheBoundaryRule) {
  const Turn& t = GetParam();
  double e = tc::yaw_error(t.heading, t.target);
  EXPECT_EQ(e, t.expected) << t.heading << " -> " << t.target;
  // Negative zero compares equal to zero, so the check above cannot see it; only the sign bit
  // tells them apart.
  EXPECT_FALSE(std::signbit(e) && e == 0.0) << "no negative zero";
}

// An exact half turn keeps the sign of the difference: 0 to 540 gives 180, 0 to -540 gives -180.
// Past the half the short way wins: 190 - 360 = -170. The value 3.6e14 is a whole number of turns
// and exact in a double, so adding 90 must leave exactly 90.
INSTANTIATE_TEST_SUITE_P(
    Table, YawError,
    ::testing::Values(Turn{170, -170, 20}, Turn{-170, 170, -20}, Turn{0, 180, 180}, Turn{0, -180, -180},
                      Turn{0, 540, 180}, Turn{0, -540, -180}, Turn{0, 190, -170}, Turn{10, 200, -170},
                      Turn{0, 720, 0}, Turn{0, -720, 0}, Turn{0, 900, 180}, Turn{0, -900, -180},
                      Turn{0, 359.5, -0.5}, Turn{0, 3.6e14 + 90, 90}, Turn{0, 3.6e14 + 540, 180},
                      Turn{0, -(3.6e14 + 540), -180}, Turn{0, -(3.6e14 + 190), 170}));

TEST(YawError, HugeValuesTakeNoTimeAndStayInRange) {
  // At these sizes subtracting 360 does not change the number, so a wrap that took off one turn at
  // a time would never end. The last two are the largest finite doubles.
  for (double v : {1e300, -1e300, 1.7976931348623157e308, -1.7976931348623157e308}) {
    double e = tc::wrap_turn(v);
    EXPECT_LE(e, 180.0);
    EXPECT_GE(e, -180.0);
  }
}

TEST(YawError, NonFiniteHeadingsAreRefused) {
  // In the last pair both headings are finite, but their difference overflows to infinity, so
  // checking the inputs alone would not be enough.
  for (auto [a, b] : std::vector<std::pair<double, double>>{{kNaN, 0}, {0, kNaN}, {kInf, 0}, {0, -kInf}, {1e308, -1e308}})
    EXPECT_THROW(tc::yaw_error(a, b), tarvik::ValueError) << a << " " << b;
}

TEST(NormalizeHeading, FloorsIntoZeroTo360) {
  EXPECT_EQ(tc::normalize_heading(-90), 270);
  EXPECT_EQ(tc::normalize_heading(370), 10);
  EXPECT_EQ(tc::normalize_heading(720), 0);
  EXPECT_EQ(tc::normalize_heading(359.5), 359.5);
  EXPECT_FALSE(std::signbit(tc::normalize_heading(-0.0)));
  EXPECT_FALSE(std::signbit(tc::normalize_heading(-360.0)));
  // -1e-20 + 360 rounds to 360 in a double, so the upper end can be returned. Callers must not
  // count on a result strictly below 360.
  EXPECT_EQ(tc::normalize_heading(-1e-20), 360.0);
  EXPECT_THROW(tc::normalize_heading(kNaN), tarvik::ValueError);
  EXPECT_THROW(tc::normalize_heading(-kInf), tarvik::ValueError);
}

TEST(Distance, AllThreeAxes) {
  // sqrt(9 + 16 + 144) = sqrt(169) = 13, so the height counts as much as the other two axes.
  EXPECT_EQ(tc::distance(0, 0, 0, 3, 4, 12), 13.0);
  EXPECT_EQ(tc::distance(3, 4, 12, 0, 0, 0), 13.0);
}

TEST(StepDt, SampleTimesWhenPositive) {
  // The first argument is the fallback step. It serves when there is no earlier sample and when
  // the sample time stood still or went back, which keeps a zero or negative step out of the
  // derivative's division. Otherwise the gap counts: 12.5 - 10 = 2.5.
  EXPECT_EQ(tc::step_dt(0.05, std::nullopt, 10.0), 0.05);
  EXPECT_EQ(tc::step_dt(0.05, 10.0, 10.0), 0.05);
  EXPECT_EQ(tc::step_dt(0.05, 10.0, 9.0), 0.05);
  EXPECT_EQ(tc::step_dt(0.05, 10.0, 12.5), 2.5);
}

TEST(Stale, OlderThanOneSecond) {
  EXPECT_FALSE(tc::is_stale(100.0, 100.0));
  EXPECT_FALSE(tc::is_stale(100.0, 101.0));
  EXPECT_TRUE(tc::is_stale(100.0, 101.001));
  // Every ordered comparison with NaN is false, so a bare "age greater than one" test would call
  // this sample fresh. An unknown time has to count as stale.
  EXPECT_TRUE(tc::is_stale(kNaN, 100.0));
}

TEST(Clamp, UpperThenLowerAndNaNCentred) {
  EXPECT_EQ(tc::clamp_output(400, 300), 300);
  EXPECT_EQ(tc::clamp_output(-400, 300), -300);
  EXPECT_EQ(tc::clamp_output(120, 300), 120);
  // With a limit of -1 the bounds are -1 above and 1 below. The upper one takes 5 to -1, then the
  // lower one lifts it to 1; the other order would give -1.
  EXPECT_EQ(tc::clamp_output(5, -1), 1);  // crossed bounds: the lower one prevails
  EXPECT_EQ(tc::clamp_output(kNaN, 300), 0);
  EXPECT_EQ(tc::clamp_output(kInf, 300), 300);
}

// All axes share the same numbers, so a case picks its axis through the error alone.
tc::Gains gains(double kp, double kd, double limit) {
  tc::Gains g;
  g.kp_xy = g.kp_z = g.kp_yaw = kp;
  g.kd_xy = g.kd_z = g.kd_yaw = kd;
  g.max_horizontal = g.max_vertical = g.max_yaw = limit;
  return g;
}

struct StepCase {
  const char* what;
  tc::Gains gains;
  tc::Axes error, previous;
  double dt;
  tc::Sticks expected;
};

class PdStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(PdStep, Sticks) {
  const StepCase& c = GetParam();
  tc::Sticks s = tc::pd_step(c.gains, c.error, c.previous, c.dt).sticks;
  EXPECT_DOUBLE_EQ(s.forward, c.expected.forward) << c.what;
  EXPECT_DOUBLE_EQ(s.right, c.expected.right) << c.what;
  EXPECT_DOUBLE_EQ(s.up, c.expected.up) << c.what;
  EXPECT_DOUBLE_EQ(s.rotate, c.expected.rotate) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PdStep,
    ::testing::Values(
        StepCase{"x drives forward", gains(2, 0, 300), {100, 0, 0, 0}, {}, 0.05, {0.2, 0, 0, 0}},
        StepCase{"x clamped", gains(2, 0, 300), {200, 0, 0, 0}, {}, 0.05, {0.3, 0, 0, 0}},
        StepCase{"negative x clamped", gains(2, 0, 300), {-200, 0, 0, 0}, {}, 0.05, {-0.3, 0, 0, 0}},
        StepCase{"y drives right, negated", gains(2, 0, 300), {0, 100, 0, 0}, {}, 0.05, {0, -0.2, 0, 0}},
        StepCase{"z drives up", gains(2, 0, 300), {0, 0, 50, 0}, {}, 0.05, {0, 0, 0.1, 0}},
        StepCase{"yaw negated", gains(5, 0, 500), {0, 0, 0, 10}, {}, 0.05, {0, 0, 0, -0.05}},
        StepCase{"derivative", gains(0, 0.5, 1000), {10, 0, 0, 0}, {20, 0, 0, 0}, 0.1, {-0.05, 0, 0, 0}},
        StepCase{"derivative kick after a new target", gains(0, 0.5, 1000), {0, 4, 0, 0}, {}, 0.05, {0, -0.04, 0, 0}},
        StepCase{"proportional and derivative", gains(2, 1, 1000), {0, 0, 100, 0}, {0, 0, 110, 0}, 0.1,
                 {0, 0, 0.1, 0}},
        StepCase{"yaw across the boundary", gains(0, 1, 1000), {0, 0, 0, -179}, {0, 0, 0, 179}, 1.0,
                 {0, 0, 0, -0.002}},
        StepCase{"yaw derivative clamped", gains(0, 1, 500), {0, 0, 0, 20}, {0, 0, 0, 0}, 0.01, {0, 0, 0, -0.5}}));

TEST(PdStep, EachHorizontalAxisOnItsOwnLimit) {
  // 10 * 100 = 1000 is cut to 800 on each axis separately. The pair is not scaled as a vector, so
  // a diagonal output may be longer than 800.
  tc::StepOutput s = tc::pd_step(gains(10, 0, 800), {100, 100, 0, 0}, {}, 0.05);
  EXPECT_EQ(s.output.x, 800);
  EXPECT_EQ(s.output.y, 800);
}

TEST(Tolerance, Inclusive) {
  EXPECT_TRUE(tc::within_tolerance(5.0, 3.0, 5.0, 3.0));
  // This row fails on the first error alone and the next on the second alone: both must be within
  // their tolerance.
  EXPECT_FALSE(tc::within_tolerance(5.0000001, 0.0, 5.0, 3.0));
  EXPECT_FALSE(tc::within_tolerance(0.0, 3.1, 5.0, 3.0));
}

// A clock that moves only when a step takes time or the loop sleeps.
struct FakeClock {
  double t = 100.0;
  std::vector<double> sleeps;
  // The hooks keep a pointer to this clock, so it must outlive each loop that uses them.
  tc::LoopHooks hooks() {
    tc::LoopHooks h;
    h.now = [this] { return t; };
    h.sleep = [this](double s) {
      sleeps.push_back(s);
      t += s;
    };
    return h;
  }
};

TEST(FlyLoop, TimeoutTestedFirstAndInclusive) {
  FakeClock clock;
  int steps = 0;
  // The target is already reached, yet a limit of zero ends in Timeout: the time is tested before
  // convergence, and before any step.
  auto end = tc::fly_loop(clock.t, 0.0, 0.05, clock.hooks(), [] { return true; }, [&] { return ++steps, true; });
  EXPECT_EQ(end.ending, tc::Ending::Timeout);
  EXPECT_EQ(end.elapsed, 0.0);
  EXPECT_EQ(steps, 0);
}

TEST(FlyLoop, PacesEachIterationToThePeriod) {
  FakeClock clock;
  int steps = 0;
  // Each step uses 0.01 of the 0.05 period, so 0.04 is slept. Convergence is seen only at the
  // start of the fourth round, after the third sleep, which makes 3 * 0.05 = 0.15.
  auto end = tc::fly_loop(clock.t, 10.0, 0.05, clock.hooks(), [&] { return steps == 3; }, [&] {
    ++steps;
    clock.t += 0.01;  // the step's own work
    return true;
  });
  EXPECT_EQ(end.ending, tc::Ending::Converged);
  ASSERT_EQ(clock.sleeps.size(), 3u);
  for (double s : clock.sleeps) EXPECT_NEAR(s, 0.04, 1e-9);
  EXPECT_NEAR(end.elapsed, 0.15, 1e-9);
}

TEST(FlyLoop, OverrunGoesOnWithoutSleepAndFailedStepEnds) {
  FakeClock clock;
  int steps = 0;
  // Each step overruns its period, so there is nothing to sleep. The third step fails when the
  // clock has moved 0.6, but elapsed is 0.4: it is the time taken at the start of that round.
  auto end = tc::fly_loop(clock.t, 10.0, 0.05, clock.hooks(), [] { return false; }, [&] {
    clock.t += 0.2;
    return ++steps < 3;
  });
  EXPECT_EQ(end.ending, tc::Ending::TelemetryUnavailable);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_NEAR(end.elapsed, 0.4, 1e-9);
}

TEST(FlyLoop, TimesOut) {
  FakeClock clock;
  // 0.125 and 0.5 are exact in binary, so four sleeps land right on the limit, and reaching it is
  // enough to time out.
  auto end = tc::fly_loop(clock.t, 0.5, 0.125, clock.hooks(), [] { return false; }, [] { return true; });
  EXPECT_EQ(end.ending, tc::Ending::Timeout);
  EXPECT_NEAR(end.elapsed, 0.5, 1e-9);
}

TEST(FlyLoop, ErrorsPassThrough) {
  FakeClock clock;
  EXPECT_THROW(tc::fly_loop(clock.t, 1.0, 0.1, clock.hooks(), [] { return false; },
                            []() -> bool { throw std::runtime_error("step"); }),
               std::runtime_error);
}

TEST(HoldLoop, StepsForTheDuration) {
  FakeClock clock;
  int steps = 0;
  // Steps run at 0, 0.125, 0.25 and 0.375; at 0.5 the time is up, so there is no fifth. A duration
  // of zero takes no step and still counts as success.
  EXPECT_TRUE(tc::hold_loop(clock.t, 0.5, 0.125, clock.hooks(), [&] { return ++steps, true; }));
  EXPECT_EQ(steps, 4);
  steps = 0;
  EXPECT_TRUE(tc::hold_loop(clock.t, 0.0, 0.1, clock.hooks(), [&] { return ++steps, true; }));
  EXPECT_EQ(steps, 0);
  // A failing step ends the hold early with false, here on the second step and long before the 5
  // seconds are over.
  EXPECT_FALSE(tc::hold_loop(clock.t, 5.0, 0.1, clock.hooks(), [&] { return ++steps < 2; }));
  EXPECT_EQ(steps, 2);
}

}  // namespace

// The settings record's fields are its sources, in order, each defaulting to its configuration
// value as a float.
TEST(ControllerConfig, FieldsAndDefaultsComeFromTheirSources) {
  const tarvik::config::DroneConfig d;
  const auto& fields = tc::controller_config().fields;
  const auto sources = tc::controller_config_sources();
  // An ASSERT, because the loop indexes both lists with one counter.
  ASSERT_EQ(fields.size(), sources.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].name, sources[i].field);
    EXPECT_TRUE(fields[i].literal.is_float()) << fields[i].name;
  }
  // Fixed positions pin the order: a field put in or moved ahead of one of these breaks the check,
  // even if both lists were changed alike. They need at least 15 fields.
  EXPECT_EQ(fields[0].literal.as_float(), d.controller.kp_xy);
  EXPECT_EQ(fields[9].literal.as_float(), d.flight.position_tolerance_cm);
  EXPECT_EQ(fields[12].name, "timeout_sec");
  EXPECT_EQ(fields[12].literal.as_float(), d.timeouts.fly_to_timeout_sec);
  EXPECT_EQ(fields[14].literal.as_float(), d.physics.max_altitude_cm);
}
