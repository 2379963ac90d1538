"""The merge as a careful NumPy user would write it: group the points once
with one stable sort, find the row records in dictionaries, compute the
geometry of every crop row at once per connection, and run the keep test on
whole arrays. Every value is formed with the same IEEE float64 operations in
the same order as the module, so the kept rows are the same.

Valid fields only (every record present, tables wide enough, key pairs whose
converted product stays below 2^63); no failure case is reproduced. The
result holds crop rows in connected_crop_rows order, each crop row's points in
points_in_rows order.
"""

import numpy as np

_LARGEST_BELOW_2_64 = 18446744073709549568.0
_U64_MAX = np.iinfo(np.uint64).max


def convert_keys(values):
    """float64 -> uint64 with saturation: NaN and negatives 0, >= 2^64 max."""
    values = np.asarray(values, dtype=np.float64)
    big = values > _LARGEST_BELOW_2_64
    # NaN fails ">= 0.0" and becomes 0 with the negatives.
    out = np.where((values >= 0.0) & ~big, values, 0.0).astype(np.uint64)
    if big.any():
        out[big] = _U64_MAX
    return out


def _first_rows(pairs):
    index = {}
    for row, pair in enumerate(pairs):
        index.setdefault(pair, row)
    return index


def _extreme_points(own, other):
    """own, other: (n, 6) reference points -> far, own inner, other inner."""
    best = np.zeros(len(own))
    own_far = np.zeros(len(own), dtype=np.intp)
    other_far = np.zeros(len(own), dtype=np.intp)
    for i in range(3):
        for j in range(3):
            dx = own[:, 2 * i] - other[:, 2 * j]
            dy = own[:, 2 * i + 1] - other[:, 2 * j + 1]
            d = np.sqrt(dx * dx + dy * dy)
            better = d > best
            best = np.where(better, d, best)
            own_far = np.where(better, i, own_far)
            other_far = np.where(better, j, other_far)
    rows = np.arange(len(own))

    def point(table, number):
        return np.stack([table[rows, 2 * number], table[rows, 2 * number + 1]], axis=1)

    own_inner = np.where(own_far == 0, 1, 0)
    other_inner = np.where(other_far == 0, 1, 0)
    return point(own, own_far), point(own, own_inner), point(other, other_inner)


def _projected_midpoint(own_inner, other_inner, far):
    mid = (own_inner + other_inner) * 0.5
    u = far - own_inner
    w = mid - own_inner
    wu = (0.0 + w[:, 0] * u[:, 0]) + w[:, 1] * u[:, 1]
    uu = (0.0 + u[:, 0] * u[:, 0]) + u[:, 1] * u[:, 1]
    t = wu / uu
    return np.stack([own_inner[:, 0] + u[:, 0] * t, own_inner[:, 1] + u[:, 1] * t],
                    axis=1)


def _keep_bounds(p, q, tol):
    """Per crop row: signs sx, sy and bounds so that a point survives when
    (sx*x <= a and sy*y <= b) or (sx*x >= c and sy*y >= d). A sign of -1 turns
    "x >= P.x - tol" into "-x <= -(P.x - tol)", exact in IEEE arithmetic."""
    dx = p[:, 0] - q[:, 0]
    dy = p[:, 1] - q[:, 1]
    shortcut = np.sqrt(dx * dx + dy * dy) < tol
    case1 = (p[:, 0] < q[:, 0]) & (p[:, 1] < q[:, 1])
    case2 = ~case1 & (p[:, 0] < q[:, 0]) & (p[:, 1] > q[:, 1])
    case3 = ~case1 & ~case2 & (p[:, 0] > q[:, 0]) & (p[:, 1] > q[:, 1])
    sx = np.where(case1 | case2, 1.0, -1.0)
    sy = np.where(case2 | case3, -1.0, 1.0)
    a = sx * (p[:, 0] + sx * tol)
    b = sy * (p[:, 1] + sy * tol)
    c = sx * (q[:, 0] + sx * tol)
    d = sy * (q[:, 1] + sy * tol)
    # Closer than tol: every point whose x and y are not NaN survives.
    for bound in (a, b, c, d):
        bound[shortcut] = np.inf
    return sx, sy, a, b, c, d


def merge_points_removing_overlap_numpy(connected_crop_rows, points_in_rows,
                                        row_information, tolerance):
    crop = connected_crop_rows
    tol = float(tolerance)

    # Points grouped by converted key pair, each group in row order.
    first = convert_keys(points_in_rows[:, 0])
    second = convert_keys(points_in_rows[:, 1])
    crop_first = convert_keys(crop[:, 1])
    crop_second = convert_keys(crop[:, 2])
    span = np.uint64(max(int(second.max(initial=0)), int(crop_second.max(initial=0))) + 1)
    combined = first * span + second
    order = np.argsort(combined, kind="stable")
    sorted_keys = combined[order]
    crop_keys = crop_first * span + crop_second
    starts = np.searchsorted(sorted_keys, crop_keys, side="left")
    counts = np.searchsorted(sorted_keys, crop_keys, side="right") - starts

    # Every crop row's points, crop row after crop row.
    owner = np.repeat(np.arange(len(crop)), counts)
    position = np.arange(len(owner))
    position += np.take(starts - (np.cumsum(counts) - counts), owner)
    rows = np.take(order, position)
    x = np.take(points_in_rows[:, 2], rows)
    y = np.take(points_in_rows[:, 3], rows)

    info = row_information.tolist()
    own_index = _first_rows(
        zip(convert_keys([r[0] for r in info]).tolist(),
            convert_keys([r[4] for r in info]).tolist()))
    # Python float keys compare like IEEE (-0.0 finds 0.0); NaN equals
    # nothing, so its rows are left out.
    connected_index = _first_rows(
        (r[0], r[4]) if r[0] == r[0] and r[4] == r[4] else None for r in info)
    own = row_information[
        [own_index[k] for k in zip(crop_first.tolist(), crop_second.tolist())], 5:11]

    # One set of buffers for the keep test of every connection: fresh
    # temporaries of this size cost more in page faults than in arithmetic.
    n = len(rows)
    keep = np.ones(n, dtype=bool)
    xs, ys, bound = np.empty(n), np.empty(n), np.empty(n)
    first_clause, second_clause, scratch = (np.empty(n, dtype=bool) for _ in range(3))
    active = np.ones(len(crop), dtype=bool)
    crop_list = crop.tolist()
    with np.errstate(all="ignore"):
        for k in range(4):
            if 3 + 2 * k >= crop.shape[1]:
                break
            active &= ~np.isnan(crop[:, 3 + 2 * k])
            if not active.any():
                break
            live = np.flatnonzero(active)
            other = own.copy()
            other[live] = row_information[
                [connected_index[(crop_list[r][3 + 2 * k], crop_list[r][4 + 2 * k])]
                 for r in live.tolist()], 5:11]
            far, own_inner, other_inner = _extreme_points(own, other)
            p = _projected_midpoint(own_inner, other_inner, far)
            sx, sy, a, b, c, d = _keep_bounds(p, own_inner, tol)
            np.multiply(np.take(sx, owner, out=bound), x, out=xs)
            np.multiply(np.take(sy, owner, out=bound), y, out=ys)
            np.less_equal(xs, np.take(a, owner, out=bound), out=first_clause)
            first_clause &= np.less_equal(ys, np.take(b, owner, out=bound), out=scratch)
            np.greater_equal(xs, np.take(c, owner, out=bound), out=second_clause)
            second_clause &= np.greater_equal(ys, np.take(d, owner, out=bound), out=scratch)
            first_clause |= second_clause
            first_clause |= np.take(~active, owner, out=scratch)
            keep &= first_clause
    return points_in_rows[rows[keep]]
