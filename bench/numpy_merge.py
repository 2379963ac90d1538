"""The merge as a skilled NumPy user would write it, on one thread:

- the points are cut into runs of equal key pairs with one pass over the
  table, and only the first key pair of each run is converted;
- the runs are matched to the crop rows once, through a dense lookup table
  when the key values are small, and put in crop row order with one stable
  sort when they are not in that order already;
- one lookup finds the own and the connected records of every crop row;
- the geometry of every (crop row, connection) pair is computed at once, and
  the connections are put in slots by sign pattern, so that the keep test
  compares with the bounds directly;
- the keep test runs over (crop row, point) pairs in cache-sized chunks of
  whole crop rows, each chunk a padded (crop rows x points) block, so that
  the bounds of a crop row broadcast along its points instead of being
  gathered per point;
- one gather takes the kept rows.

Every value is formed with the same IEEE float64 operations in the same order
as the module, so the kept rows are the same. Valid fields only (every record
present, tables wide enough); no failure case is reproduced. The result holds
crop rows in connected_crop_rows order, each crop row's points in
points_in_rows order, as the module gives them with one worker.
"""

import numpy as np

_LARGEST_BELOW_2_64 = 18446744073709549568.0
_U64_MAX = np.iinfo(np.uint64).max
# (crop row, point) pairs per keep-test chunk, padding included: the chunk's
# temporaries stay in the core's second-level cache.
CHUNK_PAIRS = 1 << 15
# "sign * v <= sign * bound" and ">=", for sign 1 and -1, without the products.
_COMPARISONS = {1.0: (np.less_equal, np.greater_equal),
                -1.0: (np.greater_equal, np.less_equal)}
# Largest dense lookup table of key pairs, in entries, unless the keys
# looked up are more.
_DENSE_CODES = 1 << 22


def convert_keys(values):
    """float64 -> uint64 with saturation: NaN and negatives 0, >= 2^64 max."""
    values = np.asarray(values, dtype=np.float64)
    if values.size == 0:
        return np.zeros(values.shape, dtype=np.uint64)
    low, high = values.min(), values.max()
    # min() is NaN when any value is: that takes the general path.
    if low >= 0.0 and high < 2.0**63:
        return values.astype(np.int64).view(np.uint64)
    big = values > _LARGEST_BELOW_2_64
    # NaN fails ">= 0.0" and becomes 0 with the negatives.
    out = np.where((values >= 0.0) & ~big, values, 0.0).astype(np.uint64)
    out[big] = _U64_MAX
    return out


def _pair_codes(first, second):
    """Integer codes of key pairs, equal exactly when both keys are; also the
    code count when the codes are small enough to index a table, else None."""
    if first.size == 0:
        return np.zeros(0, dtype=np.int64), 0
    high_first, high_second = int(first.max()), int(second.max())
    size = (high_first + 1) * (high_second + 1)
    if size <= max(_DENSE_CODES, first.size):
        return first.astype(np.int64) * (high_second + 1) + second.astype(np.int64), size
    if high_first < 2**31 and high_second < 2**32:
        return (first.astype(np.int64) << 32) | second.astype(np.int64), None
    pairs = np.stack([first, second], axis=1)
    return np.unique(pairs, axis=0, return_inverse=True)[1].astype(np.int64), None


def _float_pair_codes(first, second):
    """Codes of float key pairs under plain float equality (-0.0 equals 0.0);
    NaN gets a code of its own, which the caller must not match."""
    whole = [column.astype(np.int64) for column in (first, second)]
    if all(((w >= 0) & (w < 2**31) & (w == c)).all() for w, c in zip(whole, (first, second))):
        return _pair_codes(*whole)[0]
    codes = []
    for column in (first, second):
        # + 0.0 turns -0.0 into 0.0; all NaNs share one rank.
        codes.append(np.unique(column + 0.0, return_inverse=True)[1].astype(np.int64))
    return codes[0] * (codes[1].max(initial=0) + 1) + codes[1]


def _first_match(table_codes, query_codes, size=None):
    """Row of the first table code equal to each query code, -1 for none
    (query code -1 included). With size, the codes are below it, and a dense
    table of that size answers the queries."""
    if table_codes.size == 0:
        return np.full(query_codes.shape, -1, dtype=np.intp)
    if (table_codes[1:] >= table_codes[:-1]).all():
        # Sorted already: the leftmost equal code is the first.
        unique, first = table_codes, None
    else:
        unique, first = np.unique(table_codes, return_index=True)
    if size is not None:
        if first is None:
            first = np.flatnonzero(np.concatenate([[True], unique[1:] != unique[:-1]]))
            unique = unique[first]
        table = np.full(size + 1, -1, dtype=np.intp)  # the last answers -1
        table[unique] = first
        return table[query_codes]
    position = np.minimum(np.searchsorted(unique, query_codes), unique.size - 1)
    found = unique[position] == query_codes
    return np.where(found, position if first is None else first[position], -1)


def _ranges(starts, lengths):
    """The concatenation of arange(s, s + l) over the pairs, as one array."""
    nonzero = lengths > 0
    starts, lengths = starts[nonzero], lengths[nonzero]
    if starts.size == 0:
        return np.zeros(0, dtype=np.intp)
    steps = np.ones(int(lengths.sum()), dtype=np.intp)
    steps[0] = starts[0]
    steps[np.cumsum(lengths[:-1])] = starts[1:] - starts[:-1] - lengths[:-1] + 1
    return np.cumsum(steps)


def _runs(points):
    """Start and length of every run of rows with equal raw key pairs."""
    n = len(points)
    keys = points[:, :2]
    if keys.strides[1] == 8:
        # One pass that reads both keys: the pair viewed as one complex value
        # compares like the two floats (NaN differs, -0.0 equals 0.0).
        pair = keys.view(np.complex128)[:, 0]
        change = pair[1:] != pair[:-1]
    else:
        change = (keys[1:, 0] != keys[:-1, 0]) | (keys[1:, 1] != keys[:-1, 1])
    starts = np.empty(np.count_nonzero(change) + 1, dtype=np.intp)
    starts[0] = 0
    starts[1:] = np.flatnonzero(change) + 1
    return starts, np.diff(starts, append=n)


def group_points(points, crop_first, crop_second):
    """Point rows of every crop row, crop row after crop row, each crop row's
    in points order: (rows, counts), rows None when that is every point row in
    table order."""
    n, crop_rows = len(points), len(crop_first)
    if n == 0:
        return None, np.zeros(crop_rows, dtype=np.intp)
    starts, lengths = _runs(points)
    codes, size = _pair_codes(
        np.concatenate([convert_keys(points[starts, 0]), crop_first]),
        np.concatenate([convert_keys(points[starts, 1]), crop_second]))
    run_codes, crop_codes = codes[:starts.size], codes[starts.size:]

    groups, crop_group = np.unique(crop_codes, return_inverse=True)
    if size is not None:
        table = np.full(size, -1, dtype=np.intp)
        table[groups] = np.arange(groups.size)
        run_group = table[run_codes]
    else:
        run_group = _first_match(groups, run_codes)

    used = np.flatnonzero(run_group >= 0)
    group_of_used = run_group[used]
    if group_of_used.size > 1 and (group_of_used[1:] < group_of_used[:-1]).any():
        # 16-bit keys take NumPy's radix sort.
        key = group_of_used.astype(np.uint16 if groups.size <= 1 << 16 else np.intp)
        used = used[np.argsort(key, kind="stable")]
        group_of_used = run_group[used]
    piece_starts, piece_lengths = starts[used], lengths[used]
    first_piece = np.searchsorted(group_of_used, np.arange(groups.size + 1))
    cumulative = np.zeros(used.size + 1, dtype=np.intp)
    np.cumsum(piece_lengths, out=cumulative[1:])
    group_points_count = np.diff(cumulative[first_piece])
    counts = group_points_count[crop_group]

    pieces = _ranges(first_piece[crop_group], np.diff(first_piece)[crop_group])
    if pieces.size == starts.size and (piece_starts[pieces] == starts).all():
        return None, counts
    if (lengths == 1).all():
        return piece_starts[pieces], counts
    return _ranges(piece_starts[pieces], piece_lengths[pieces]), counts


def _record_rows(info, own_first, own_second, other_first, other_second):
    """Row of the first record of each own key pair (converted keys) and of
    each connection (plain float equality)."""
    records = len(info)
    keys = info[:, [0, 4]]
    whole = keys.astype(np.int64)
    if ((whole >= 0) & (whole < 2**31) & (whole == keys)).all():
        # Whole numbers: converting them changes nothing, and a connection
        # value that is not one equals no record key. One lookup serves both.
        width = int(whole[:, 1].max(initial=0)) + 1
        size = (int(whole[:, 0].max(initial=0)) + 1) * width
        codes = whole[:, 0] * width + whole[:, 1]
        queries = []
        for first, second in ((own_first, own_second), (other_first, other_second)):
            first_whole, second_whole = first.astype(np.int64), second.astype(np.int64)
            fits = ((first_whole == first) & (second_whole == second)
                    & (first_whole >= 0) & (first_whole < size // width)
                    & (second_whole >= 0) & (second_whole < width))
            queries.append(np.where(fits, first_whole * width + second_whole, -1))
        queries = np.concatenate(queries)
        dense = size <= max(_DENSE_CODES, records + queries.size)
        rows = _first_match(codes, queries, size if dense else None)
        return rows[:own_first.size], rows[own_first.size:]
    codes, _ = _pair_codes(np.concatenate([convert_keys(keys[:, 0]), own_first]),
                           np.concatenate([convert_keys(keys[:, 1]), own_second]))
    own = _first_match(codes[:records], codes[records:])
    codes = _float_pair_codes(np.concatenate([keys[:, 0], other_first]),
                              np.concatenate([keys[:, 1], other_second]))
    return own, _first_match(codes[:records], codes[records:])


def keep_bounds(crop, crop_first, crop_second, info, tolerance):
    """The keep test of every (connection, crop row) pair, as slots: a list
    of (signs, bounds), bounds a (6, R) array of sx, sy, a, b, c, d such that
    a point survives when (sx*x <= sx*a and sy*y <= sy*b) or (sx*x >= sx*c
    and sy*y >= sy*d); a crop row survives a point when every slot does.
    Multiplying by a sign of -1 turns "x >= P.x - tol" into
    "-x <= -(P.x - tol)", exact in IEEE arithmetic. signs is (sx, sy) when
    they are the same for every crop row of the slot, so that the comparisons
    can do without them, else None. Also the number of connections of each
    crop row."""
    crop_rows, columns = crop.shape
    first_columns = [3 + 2 * k for k in range(4) if 3 + 2 * k < columns]
    firsts = crop[:, first_columns].T
    active = np.logical_and.accumulate(~np.isnan(firsts), axis=0)
    connections = active.sum(axis=0)
    k_count = int(connections.max(initial=0))
    if k_count == 0:
        return [], connections
    seconds = crop[:, [c + 1 for c in first_columns[:k_count]]].T
    firsts, active = firsts[:k_count], active[:k_count]

    records = len(info)
    own_index, other_index = _record_rows(info, crop_first, crop_second,
                                          firsts[active], seconds[active])
    # Past the last connection the own record stands in: the geometry runs
    # on whole arrays, and only connections that are there reach the slots.
    other_index, found = np.repeat(own_index[None], k_count, axis=0), other_index
    other_index[active] = found

    # Reference points as (point, x or y, record), contiguous per record.
    reference = np.ascontiguousarray(info[:, 5:11].reshape(records, 3, 2).transpose(1, 2, 0))
    own = np.take(reference, own_index, axis=2)[:, :, None, :]  # (3, 2, 1, R)
    other = np.take(reference, other_index, axis=2)  # (3, 2, K, R)

    # The nine distances, own point outer, connected point inner.
    dx = own[:, None, 0] - other[None, :, 0]
    dy = own[:, None, 1] - other[None, :, 1]
    distance = np.sqrt(dx * dx + dy * dy).reshape(9, k_count, crop_rows)
    # The farthest pair: only a distance above the start 0.0 wins, the first
    # of equal ones; NaN never does. No winner leaves pair 0.
    winner = (distance == np.fmax.reduce(distance, axis=0)) & (distance > 0.0)
    pair = np.argmax(winner, axis=0)
    own_far, other_far = pair // 3, pair % 3
    far = np.where(own_far == 0, own[0], np.where(own_far == 1, own[1], own[2]))  # (2, K, R)
    q = np.where(own_far == 0, own[1], own[0])
    o = np.where(other_far == 0, other[1], other[0])

    mid = (q + o) * 0.5
    u = far - q
    w = mid - q
    t = ((0.0 + w[0] * u[0]) + w[1] * u[1]) / ((0.0 + u[0] * u[0]) + u[1] * u[1])
    p = q + u * t

    d = p - q
    shortcut = np.sqrt(d[0] * d[0] + d[1] * d[1]) < tolerance
    less_x, less_y = p[0] < q[0], p[1] < q[1]
    case1 = less_x & less_y
    case2 = ~case1 & less_x & (p[1] > q[1])
    case3 = ~case1 & ~case2 & (p[0] > q[0]) & (p[1] > q[1])
    bounds = np.empty((k_count, 6, crop_rows))
    sign = bounds[:, 0:2].transpose(1, 0, 2)  # (2, K, R) views
    sign[0] = np.where(case1 | case2, 1.0, -1.0)
    sign[1] = np.where(case2 | case3, -1.0, 1.0)
    bounds[:, 2:4] = (p + sign * tolerance).transpose(1, 0, 2)
    bounds[:, 4:6] = (q + sign * tolerance).transpose(1, 0, 2)
    # Closer than tolerance: every point whose x and y are not NaN survives.
    bounds[:, 2:4] = np.where(shortcut[:, None], sign.transpose(1, 0, 2) * np.inf,
                              bounds[:, 2:4])
    return _slots(bounds, active), connections


def _slots(bounds, active):
    """Puts each connection of a crop row in the slot of its sign pattern, so
    that a slot's signs are the same for every crop row: the keep test is the
    same for any order of the connections. A crop row without a connection of
    a slot's pattern gets a test there that every point passes unless its x
    or y is NaN, which its other connections drop anyway. Connections that
    repeat a pattern within a crop row go to slots of mixed signs."""
    pattern = np.where(active, 2 * (bounds[:, 0] < 0) + (bounds[:, 1] < 0), -1)
    left = active.copy()
    slots = []
    for code in np.unique(pattern[active]).tolist():
        signs = (-1.0 if code & 2 else 1.0, -1.0 if code & 1 else 1.0)
        slots.append((signs, _slot(bounds, left & (pattern == code), left, signs)))
    while left.any():
        slots.append((None, _slot(bounds, left, left, (1.0, 1.0))))
    return slots


def _slot(bounds, candidate, left, signs):
    """Bounds of the first candidate connection of every crop row, a test
    that every number passes where there is none; the connection taken is no
    longer left."""
    taken = np.argmax(candidate, axis=0)
    rows = np.arange(bounds.shape[2])
    found = candidate[taken, rows]
    left[taken[found], rows[found]] = False
    passes = np.array([signs[0], signs[1], signs[0] * np.inf, signs[1] * np.inf,
                       signs[0] * np.inf, signs[1] * np.inf])
    return np.where(found, bounds[taken, :, rows].T, passes[:, None])


def _chunks(counts, order):
    """Slices of order whose crop rows hold about CHUNK_PAIRS pairs each, with
    the width of each and the largest padded size."""
    sizes = counts[order]
    cumulative = np.cumsum(sizes)
    cuts = np.searchsorted(cumulative, np.arange(CHUNK_PAIRS, cumulative[-1], CHUNK_PAIRS),
                           side="right")
    edges = np.unique(np.concatenate([[0], cuts, [order.size]]))
    widths = np.maximum.reduceat(sizes, edges[:-1])
    padded = int((np.diff(edges) * widths).max())
    return list(zip(edges[:-1].tolist(), edges[1:].tolist(), widths.tolist())), padded


def merge_points_removing_overlap_numpy(connected_crop_rows, points_in_rows,
                                        row_information, tolerance):
    # NaN and infinities flow through the arithmetic as in the module.
    with np.errstate(all="ignore"):
        return _merge(connected_crop_rows, points_in_rows, row_information, tolerance)


def _merge(connected_crop_rows, points_in_rows, row_information, tolerance):
    crop, points, info = connected_crop_rows, points_in_rows, row_information
    tol = float(tolerance)
    columns = points.shape[1]
    crop_first, crop_second = convert_keys(crop[:, 1]), convert_keys(crop[:, 2])
    rows, counts = group_points(points, crop_first, crop_second)
    pairs = int(counts.sum())
    if pairs == 0:
        return np.zeros((0, columns))
    slots, connections = keep_bounds(crop, crop_first, crop_second, info, tol)
    offsets = np.zeros(len(crop) + 1, dtype=np.intp)
    np.cumsum(counts, out=offsets[1:])

    keep = np.ones(pairs, dtype=bool)
    tested = np.flatnonzero((connections > 0) & (counts > 0))
    if tested.size:
        _keep_test(points, rows, counts, offsets, slots, tested, keep)
    kept = np.flatnonzero(keep)
    if rows is not None:
        kept = rows[kept]
    return np.take(points, kept, axis=0)


def _keep_test(points, rows, counts, offsets, slots, tested, keep):
    """Clears keep for the pairs of the tested crop rows that some connection
    drops."""
    if points.flags.c_contiguous:
        flat, stride, x_column = points.reshape(-1), points.shape[1], 2
    else:
        flat, stride, x_column = np.ascontiguousarray(points[:, 2:4]).reshape(-1), 2, 0
    tested_counts = counts[tested]
    # Crop rows of similar size share a chunk when the sizes vary a lot, so
    # that the padding stays small; the kept flags then go back by scatter.
    spread = tested_counts.max() > 2 * np.median(tested_counts) + 8
    order = tested[np.argsort(tested_counts, kind="stable")] if spread else tested
    # In order and with no untested crop row between them, the pairs of a
    # chunk are one slice of keep.
    contiguous = not spread and tested.size == np.count_nonzero(counts)
    step = np.arange(int(tested_counts.max()), dtype=np.intp)
    step_stride = step * stride
    chunks, padded = _chunks(counts, order)
    # Buffers made once: fresh ones of this size come from the system with
    # every chunk and cost more in page faults than in arithmetic.
    index_buffer, x_buffer, y_buffer, xs_buffer, ys_buffer = (
        np.empty(padded, dtype=dtype) for dtype in (np.intp,) + (np.float64,) * 4)
    flag_buffers = [np.empty(padded, dtype=bool) for _ in range(5)]
    for begin, end, width in chunks:
        chunk = order[begin:end]
        starts = offsets[chunk]
        shape = (chunk.size, width)

        def buffer(whole):
            return whole[:chunk.size * width].reshape(shape)

        valid, survives, first, second, test = (buffer(b) for b in flag_buffers)
        x, y, xs, ys, index = (buffer(b) for b in (
            x_buffer, y_buffer, xs_buffer, ys_buffer, index_buffer))
        np.less(step[:width], counts[chunk][:, None], out=valid)
        # Padding reads some other point (mode "clip" keeps it in the table);
        # its flags are dropped with valid.
        if rows is None:
            np.add((starts * stride + x_column)[:, None], step_stride[:width], out=index)
        else:
            np.add(starts[:, None], step[:width], out=index)
            np.take(rows, index, out=index, mode="clip")
            index *= stride
            index += x_column
        np.take(flat, index, out=x, mode="clip")
        index += 1
        np.take(flat, index, out=y, mode="clip")
        for number, (signs, slot) in enumerate(slots):
            sx, sy, a, b, c, d = slot[:, chunk, None]
            if signs is None:
                # Mixed signs: compare sx*x with sx*a as the test reads.
                xo, yo = np.multiply(x, sx, out=xs), np.multiply(y, sy, out=ys)
                a, b, c, d = sx * a, sy * b, sx * c, sy * d
                below_x = below_y = np.less_equal
                above_x = above_y = np.greater_equal
            else:
                xo, yo = x, y
                below_x, above_x = _COMPARISONS[signs[0]]
                below_y, above_y = _COMPARISONS[signs[1]]
            below_x(xo, a, out=first)
            first &= below_y(yo, b, out=test)
            above_x(xo, c, out=second)
            second &= above_y(yo, d, out=test)
            if number == 0:
                np.logical_or(first, second, out=survives)
            else:
                first |= second
                survives &= first
        if contiguous:
            keep[starts[0]:offsets[chunk[-1] + 1]] = survives[valid]
        else:
            keep[(starts[:, None] + step[:width])[valid]] = survives[valid]
