"""Thins the overlapping ends of crop rows in a synthetic field.

The field is a block of parallel crop lines. Each line was recorded in several
passes, so it is split into crop rows (segments) whose ends overlap those of
the segments before and after it on the same line; plants in an overlap are
recorded twice. `merge_points_removing_overlap` drops the points of each crop
row that fall in the overlap with its connected rows and returns the rest.

    examples/run [--lines N] [--segments N] [--threads N] [--tolerance M]
"""

import argparse
import time

import numpy as np

try:
    import _native
except ImportError as error:  # pragma: no cover - a hint, not a feature
    raise SystemExit(f"{error}: build the module first, or run examples/run") from None

KEY_LINE, KEY_PASS = 0, 1  # columns of the key pair in points_in_rows


def make_field(lines, segments, rng):
    """Returns connected_crop_rows, points_in_rows and row_information."""
    row_spacing = 0.75  # metres between crop lines
    segment_length = 12.0  # metres recorded per pass
    plant_spacing = 0.15  # metres between plants along a line
    heading = np.deg2rad(rng.uniform(-20.0, 20.0))
    along = np.array([np.cos(heading), np.sin(heading)])
    across = np.array([-along[1], along[0]])

    connected, records, points = [], [], []
    for line in range(lines):
        key_line = float(line + 1)
        offset = line * row_spacing * across
        start = rng.uniform(0.0, 1.0)
        for segment in range(segments):
            key_pass = float(segment + 1)
            overlap = rng.uniform(0.3, 1.5)  # with the segment before
            begin = start - (overlap if segment else 0.0)
            end = begin + segment_length + rng.normal(scale=0.5)
            start = end

            first = offset + begin * along
            last = offset + end * along
            middle = (first + last) / 2 + rng.normal(scale=0.02, size=2)
            records.append(
                [key_line, line, segment, 0.0, key_pass, *first, *last, *middle]
            )

            links = [k for k in (segment - 1, segment + 1) if 0 <= k < segments]
            row = [float(len(links)), key_line, key_pass]
            for k in links:
                row += [key_line, float(k + 1)]
            row += [np.nan] * (11 - len(row))
            connected.append(row)

            count = max(int((end - begin) / plant_spacing), 2)
            distance = np.sort(rng.uniform(begin, end, count))
            xy = offset + distance[:, None] * along
            xy += rng.normal(scale=0.03, size=xy.shape)  # detection noise
            plant_id = np.arange(len(points), len(points) + count, dtype=np.float64)
            confidence = rng.uniform(0.5, 1.0, count)
            size = rng.gamma(4.0, 0.02, count)
            block = np.column_stack(
                [np.full(count, key_line), np.full(count, key_pass), xy, plant_id,
                 confidence, size]
            )
            points.extend(block)

    return (
        np.array(connected, dtype=np.float64),
        np.array(points, dtype=np.float64),
        np.array(records, dtype=np.float64),
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=400, help="crop lines in the field")
    parser.add_argument("--segments", type=int, default=5, help="passes per line")
    parser.add_argument("--threads", type=int, default=0, help="workers, 0 for the default")
    parser.add_argument("--tolerance", type=float, default=0.05, help="metres")
    parser.add_argument("--seed", type=int, default=7)
    options = parser.parse_args()

    print(f"module: {_native.__file__}")
    rng = np.random.default_rng(options.seed)
    connected, points, records = make_field(options.lines, options.segments, rng)
    print(
        f"field: {options.lines} lines x {options.segments} passes = "
        f"{len(connected)} crop rows, {len(points)} points with "
        f"{points.shape[1] - 4} extra columns"
    )

    started = time.perf_counter()
    kept = _native.merge_points_removing_overlap(
        connected, points, records, options.tolerance, options.threads
    )
    elapsed = time.perf_counter() - started

    dropped = len(points) - len(kept)
    print()  # the progress bar ends without a line feed
    print(f"kept {len(kept)} of {len(points)} points, dropped {dropped} "
          f"({100.0 * dropped / max(len(points), 1):.1f} %) in overlaps")
    emptied = len(
        {tuple(k) for k in points[:, :2]} - {tuple(k) for k in kept[:, :2]}
    )
    per_row = np.unique(kept[:, :2], axis=0, return_counts=True)[1] if len(kept) else []
    print(f"crop rows left without any point: {emptied}; "
          f"points per crop row kept: min {min(per_row, default=0)}, "
          f"max {max(per_row, default=0)}")
    print(f"merge took {elapsed * 1000:.1f} ms "
          f"({len(connected) / max(elapsed, 1e-9):,.0f} crop rows per second)")
    if len(kept):
        print("first kept points (line, pass, x, y, plant id, confidence, size):")
        with np.printoptions(precision=3, suppress=True, linewidth=100):
            print(kept[:3])


if __name__ == "__main__":
    main()
