"""The benchmark's NumPy merge keeps the module's rows bit for bit, in the
module's order with one worker, on valid fields of every shape its fast
paths tell apart. A fresh interpreter, so that its pool has one worker."""

import os

import pytest

from common import needs_numpy, run_python

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")


def cases():
    """name -> (connected_crop_rows, points_in_rows, row_information, tolerance)."""
    import numpy as np
    from fields import make_field

    rng = np.random.default_rng(5)

    def field(rows=40, points=2_000, **options):
        return make_field(rows, points, **options)

    def shifted(crop, points, info, by):
        """Every key moved by `by`; connections and records move alike."""
        crop, points, info = crop.copy(), points.copy(), info.copy()
        crop[:, 1:] += by
        points[:, :2] += by
        info[:, [0, 4]] += by
        return crop, points, info

    made = {}
    crop, points, info = field()
    made["grouped"] = crop, points, info, 0.25
    made["shuffled"] = (*field(shuffle=True), 0.25)
    made["crop rows reversed and repeated"] = (
        np.concatenate([crop[::-1], crop[3:9]]), points, info, 0.25)
    made["crop rows without points"] = (
        crop, points[(points[:, 0] != 1.0) | (points[:, 1] != 2.0)], info, 0.25)

    lonely, spotted = crop.copy(), points.copy()
    lonely[::3, 3:] = np.nan  # no connection at all
    spotted[rng.random(len(spotted)) < 0.05, 2] = np.nan
    spotted[rng.random(len(spotted)) < 0.05, 3] = np.nan
    made["no connections and NaN coordinates"] = lonely, spotted, info, 0.25
    made["wide tolerance and NaN coordinates"] = crop, spotted, info, 100.0

    # 2.0 and 2.5 both convert to 2: two runs of raw keys per crop row.
    halves = points.copy()
    halves[rng.random(len(halves)) < 0.5, 1] += 0.5
    made["fractional keys"] = crop, halves, info, 0.25
    made["keys above 2^32"] = (*shifted(crop, points, info, 2.0**40), 0.25)
    # Negative keys convert to 0: passes share points and records.
    made["negative keys"] = (*shifted(crop, points, info, -2.0), 0.25)

    # y mirrored: the other two sign patterns of the keep test.
    mirrored_points, mirrored_info = points.copy(), info.copy()
    mirrored_points[:, 3] *= -1.0
    mirrored_info[:, 6::2] *= -1.0
    made["rows falling to the right"] = crop, mirrored_points, mirrored_info, 0.25

    made["points in Fortran order"] = crop, np.asfortranarray(points), info, 0.25
    made["five point columns"] = (*field(extra_columns=1), 0.25)
    made["no points"] = crop, points[:0], info, 0.25

    # One crop row with far more points than the others.
    crowded = np.concatenate([points, np.repeat(points[points[:, 1] == 3.0], 30, axis=0)])
    made["crowded crop row"] = crop, crowded[np.argsort(crowded[:, 0], kind="stable")], info, 0.25

    # Up to four connections: along the pass and to the passes beside it,
    # so that a crop row has connections of the same sign pattern.
    crop4 = np.full((len(crop), 11), np.nan)
    crop4[:, :7] = crop[:, :7]
    for row in range(len(crop)):
        links = [v for v in crop[row, 3:7].reshape(2, 2) if not np.isnan(v[0])]
        for lane in (crop[row, 1] - 1, crop[row, 1] + 1):
            beside = (info[:, 0] == lane) & (info[:, 4] == crop[row, 2])
            if beside.any():
                links.append([lane, crop[row, 2]])
        for k, (first, second) in enumerate(links[:4]):
            crop4[row, 3 + 2 * k:5 + 2 * k] = first, second
    made["four connections"] = crop4, points, info, 0.25

    no_links = crop[:, :4].copy()
    no_links[:, 3] = np.nan
    made["four-column crop table"] = no_links, points, info, 0.25
    return made


CHILD = """
import sys
sys.path[:0] = [{bench!r}, {tests!r}]
import _native
from bench_end_to_end import same_rows
from numpy_merge import merge_points_removing_overlap_numpy
from test_bench_numpy_merge import cases

for name, (crop, points, info, tolerance) in cases().items():
    kept = _native.merge_points_removing_overlap(crop, points, info, tolerance, 1)
    expected = merge_points_removing_overlap_numpy(crop, points, info, tolerance)
    same = same_rows(kept, expected, exact_order=True)
    print(name, "|", "same" if same else f"differs: {{kept.shape}} {{expected.shape}}")
"""


@needs_numpy
def test_numpy_merge_keeps_the_modules_rows():
    result = run_python(CHILD.format(bench=BENCH, tests=os.path.dirname(__file__)),
                        timeout=300)
    assert result.returncode == 0, result.stderr
    outcomes = dict(line.split(" | ") for line in result.stdout.splitlines())
    assert outcomes == {name: "same" for name in outcomes}
    assert len(outcomes) == 16
