"""Synthetic fields for the benchmarks: passes of crop rows laid end to end.

Each pass is a straight line split into segments (the crop rows) whose ends
overlap their neighbours'; a crop row is connected to the segments before and
after it on its pass, so every crop row thins both of its ends. The first key
is the pass, the second the segment; the reference points are the start, the
end and the middle of the segment.
"""

import numpy as np

SEGMENT_LENGTH = 10.0
OVERLAP = 1.0
PASS_SPACING = 3.0


def make_field(crop_rows, points, extra_columns=2, seed=0, shuffle=False):
    """Returns (connected_crop_rows, points_in_rows, row_information)."""
    rng = np.random.default_rng(seed)
    segments = max(1, int(round(np.sqrt(crop_rows))))
    index = np.arange(crop_rows)
    lane = (index // segments).astype(np.float64)
    segment = (index % segments).astype(np.float64)
    last = np.minimum(segments, crop_rows - (index // segments) * segments) - 1

    start = segment * SEGMENT_LENGTH - OVERLAP
    end = (segment + 1) * SEGMENT_LENGTH + OVERLAP
    y = lane * PASS_SPACING
    slope = 0.01

    connected = np.full((crop_rows, 11), np.nan)
    connected[:, 0] = index
    connected[:, 1] = lane
    connected[:, 2] = segment
    has_before = segment > 0
    has_after = segment < last
    # Connections fill from column 3 on: the one before, then the one after.
    connected[has_before, 3] = lane[has_before]
    connected[has_before, 4] = segment[has_before] - 1
    after_col = np.where(has_before, 5, 3)
    rows = np.flatnonzero(has_after)
    connected[rows, after_col[rows]] = lane[rows]
    connected[rows, after_col[rows] + 1] = segment[rows] + 1

    info = np.zeros((crop_rows, 11))
    info[:, 0] = lane
    info[:, 4] = segment
    info[:, 5] = start
    info[:, 6] = y + slope * start
    info[:, 7] = end
    info[:, 8] = y + slope * end
    mid = (start + end) * 0.5
    info[:, 9] = mid
    info[:, 10] = y + slope * mid

    owner = np.sort(rng.integers(0, crop_rows, size=points))
    x = start[owner] + rng.random(points) * (end[owner] - start[owner])
    table = np.empty((points, 4 + extra_columns))
    table[:, 0] = lane[owner]
    table[:, 1] = segment[owner]
    table[:, 2] = x
    table[:, 3] = y[owner] + slope * x + (rng.random(points) - 0.5) * 0.5
    table[:, 4:] = rng.random((points, extra_columns))
    if shuffle:
        table = table[rng.permutation(points)]
    return connected, table, info
