// Results that change when a product and a sum are contracted into one fused
// multiply-add. GCC does that for POWER at -O2 (fmadd) and -O3 (xvmaddadp)
// unless the build passes -ffp-contract=off; x86-64 without -march has no
// fused operation, so there these hold trivially.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "geometry.hpp"

namespace {

using native::Point;

// (1 + 2^-30) (1 - 2^-30) = 1 - 2^-60 rounds to 1. Rounded first and then
// added to -1 it gives 0; fused, the sum keeps -2^-60, about -8.7e-19.
constexpr double kAbove = 1 + 0x1p-30;
constexpr double kBelow = 1 - 0x1p-30;

// No interprocedural constant propagation: the compiler must emit a*b+c
// for unknown operands, as it does in the engine.
[[gnu::noipa]] double multiply_then_add(double a, double b, double c)
{
    return a * b + c;
}

// A loop the vectoriser turns into vector multiply-adds at -O3.
[[gnu::noipa]] void multiply_then_add_all(const double *a, const double *b,
                                          const double *c, double *out, int n)
{
    for (int i = 0; i < n; ++i) {
        out[i] = a[i] * b[i] + c[i];
    }
}

TEST(FloatingPoint, ProductIsRoundedBeforeTheSum)
{
    EXPECT_EQ(multiply_then_add(kAbove, kBelow, -1.0), 0.0);
}

TEST(FloatingPoint, VectorisedProductIsRoundedBeforeTheSum)
{
    constexpr int n = 16;
    std::array<double, n> a, b, c, out;
    a.fill(kAbove);
    b.fill(kBelow);
    c.fill(-1.0);
    multiply_then_add_all(a.data(), b.data(), c.data(), out.data(), n);
    for (double r : out) {
        EXPECT_EQ(r, 0.0);
    }
}

// p - a is perpendicular to b - a, so the projection is a itself: the two
// products of w.u are each 1 - 2^-60, rounded to 1, and cancel. Fusing either
// of them into the sum leaves +-2^-60, and t with it.
TEST(FloatingPoint, ProjectionOfAPerpendicularPointIsTheLinePoint)
{
    const Point projected =
        native::project_onto_line({kAbove, -kAbove}, {0.0, 0.0}, {kBelow, kBelow});
    EXPECT_EQ(projected.x, 0.0);
    EXPECT_EQ(projected.y, 0.0);
}

// dx^2 + dy^2 with both squares rounded lies one unit in the last place below
// the sum with either square fused in, and the square roots keep that step.
constexpr double kDx = 0x1.975d5758p+0;
constexpr double kDy = 0x1.330849a4p+0;
constexpr double kDistance = 0x1.fe1ccfa9bf24ap+0;  // sqrt(fl(fl(dx^2) + fl(dy^2)))
constexpr double kFusedDistance = 0x1.fe1ccfa9bf24bp+0;  // with one square fused

TEST(FloatingPoint, KeepTestDistanceRoundsEachSquare)
{
    // d < tolerance only when d is the rounded-squares distance; otherwise
    // case 3 decides, and (-4, 0) lies outside both of its clauses.
    const native::PointRow row{7.0, 8.0, -4.0, 0.0};
    EXPECT_TRUE(
        native::is_outside_overlap(row, {kDx, kDy}, {0.0, 0.0}, kFusedDistance));
}

TEST(FloatingPoint, FarthestPairTieIsKeptWhenSquaresAreRounded)
{
    // Own point 0 is at distance kDistance from connected points 0 and 1;
    // the tie keeps connected point 0, whose inner end point is connected
    // point 1. A fused square makes connected point 1 strictly farther.
    ASSERT_EQ(std::sqrt(kDistance * kDistance), kDistance);
    const native::RowRecord own{0.0, 0.0, 0.0, 1.0, 0.5, 1.0, 0.25};
    const native::RowRecord connected{0.0, kDistance, 0.0, kDx, kDy, 1.0, 0.0};
    const native::ExtremePoints extreme = native::find_extreme_points(own, connected);
    EXPECT_EQ(extreme.far_point.x, 0.0);
    EXPECT_EQ(extreme.far_point.y, 0.0);
    EXPECT_EQ(extreme.own_inner.x, 1.0);
    EXPECT_EQ(extreme.own_inner.y, 0.5);
    EXPECT_EQ(extreme.connected_inner.x, kDx);
    EXPECT_EQ(extreme.connected_inner.y, kDy);
}

}  // namespace
