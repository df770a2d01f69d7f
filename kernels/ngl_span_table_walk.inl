// One form of the span engine.  ngl_span_table.cpp includes this body once
// per form, inside that form's namespace and under its code-generation
// options, after declaring there `kSse` (which form this is) and
// `Nearest(float)` (the form's own conversion to the nearest integer).

// Marks a coordinate of the clipped axis: -1 below the low boundary, +1
// above the high one, 0 inside.
inline int Mark(const SpanVertex &v, bool vertical, float low, float high)
{
    const float a = vertical ? v.y : v.x;
    return a < low ? -1 : a > high ? 1 : 0;
}

// The point where the edge from p to c meets the boundary at b.
SpanVertex Intersect(const SpanVertex &p, const SpanVertex &c, bool vertical, float b)
{
    SpanVertex v;
    float t;
    if (vertical)
    {
        t = (b - p.y) / (c.y - p.y);
        v.x = p.x + (c.x - p.x) * t;
        v.y = b;
    }
    else
    {
        t = (b - p.x) / (c.x - p.x);
        v.x = b;
        v.y = p.y + (c.y - p.y) * t;
    }
    const int shift = kSse ? 7 : 8;
    const int32_t weight = Nearest(t * float(1 << shift));
    v.colors[0] = LerpColor(p.colors[0], c.colors[0], weight, shift);
    v.colors[1] = LerpColor(p.colors[1], c.colors[1], weight, shift);
    for (int i = 0; i < 4; ++i)
        v.n[i] = kSse ? p.n[i] + (c.n[i] - p.n[i]) * t : 0.0f;
    return v;
}

// Sutherland-Hodgman against low <= coordinate <= high; an edge that
// crosses both boundaries gives both intersections.  Writes at most 2n.
uint32_t Clip(const SpanVertex *in, uint32_t n, SpanVertex *out, bool vertical, float low, float high)
{
    uint32_t m = 0;
    const SpanVertex *p = &in[n - 1];
    int previous = Mark(*p, vertical, low, high);
    for (uint32_t i = 0; i < n; ++i)
    {
        const SpanVertex &c = in[i];
        const int mark = Mark(c, vertical, low, high);
        if (mark == previous)
        {
            if (mark == 0)
                out[m++] = c;
        }
        else
        {
            if (previous != 0)
                out[m++] = Intersect(*p, c, vertical, previous < 0 ? low : high);
            out[m++] = mark != 0 ? Intersect(*p, c, vertical, mark < 0 ? low : high) : c;
        }
        p = &c;
        previous = mark;
    }
    return m;
}

// A normal component (times 16384) rounded and saturated to 16 bits.
inline int16_t NormalWord(float v)
{
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    return SaturateWord(Nearest(v));
}

void NormalWords(int16_t *out, const float *normal, float scale)
{
    for (int i = 0; i < 4; ++i)
        out[i] = NormalWord(normal[i] * scale);
}

struct Walker
{
    uint32_t current; // the vertex the edge starts at
    uint32_t next;    // the vertex it runs to
    int32_t rows;     // rows left on the edge, this one included
    float x, xStep;   // 16.16 units
    int16_t color[8], colorStep[8]; // channel * 128, both colours
    float normal[4], normalStep[4]; // component * 16384
};

struct Polygon
{
    const SpanVertex *v;
    const SpanFixed *f;
    uint32_t n;
    bool normals;
};

// Takes the walker onto the next edge that crosses row r's sample line,
// with its values on that line; false when it runs into the other walker's
// vertex, which finishes the polygon.
bool Advance(Walker &w, const Walker &other, int32_t row, bool forward, const Polygon &p)
{
    for (;;)
    {
        w.current = w.next;
        const uint32_t next = forward ? (w.current + 1 == p.n ? 0 : w.current + 1)
                                      : (w.current == 0 ? p.n - 1 : w.current - 1);
        if (next == other.current)
            return false;
        w.next = next;
        const int32_t d = (p.f[next].y >> 16) - row;
        if (d < 0)
            continue;
        const SpanFixed &s = p.f[w.current], &e = p.f[next];
        const SpanVertex &sv = p.v[w.current], &ev = p.v[next];
        const float dy = float(int64_t(e.y) - s.y);
        const float dx = float(int64_t(e.x) - s.x);
        // From the start to the sample line one unit above row r.
        const float toLine = float(0xFFFF - (s.y & 0xFFFF));
        if (d == 0)
        {
            const float t = dy > 0.0f ? toLine / dy : 0.0f;
            w.rows = 1;
            w.x = float(s.x) + dx * t;
            w.xStep = 0.0f;
            const int32_t weight = Nearest(128.0f * t);
            for (int i = 0; i < 8; ++i)
            {
                const int32_t a = Channel(sv.colors, i), b = Channel(ev.colors, i);
                w.color[i] = SaturateWord(a * 128 + (b - a) * weight);
                w.colorStep[i] = 0;
            }
            if (kSse && p.normals)
                for (int i = 0; i < 4; ++i)
                {
                    w.normal[i] = (sv.n[i] + (ev.n[i] - sv.n[i]) * t) * 16384.0f;
                    w.normalStep[i] = 0.0f;
                }
        }
        else
        {
            w.rows = d + 1;
            const float perRow = dy > 0.0f ? 65536.0f / dy : 0.0f;
            const float weight = toLine / 65536.0f;
            w.xStep = dx * perRow;
            w.x = float(s.x) + w.xStep * weight;
            for (int i = 0; i < 8; ++i)
            {
                const int32_t a = Channel(sv.colors, i), b = Channel(ev.colors, i);
                const float step = float((b - a) * 128) * perRow;
                w.colorStep[i] = SaturateWord(Nearest(step));
                w.color[i] = SaturateWord(a * 128 + Nearest(step * weight));
            }
            if (kSse && p.normals)
                for (int i = 0; i < 4; ++i)
                {
                    w.normalStep[i] = (ev.n[i] - sv.n[i]) * 16384.0f * perRow;
                    w.normal[i] = sv.n[i] * 16384.0f + w.normalStep[i] * weight;
                }
        }
        return true;
    }
}

void StepWalker(Walker &w, bool normals)
{
    w.x += w.xStep;
    for (int i = 0; i < 8; ++i)
        w.color[i] = SaturateWord(int32_t(w.color[i]) + w.colorStep[i]);
    if (kSse && normals)
        for (int i = 0; i < 4; ++i)
            w.normal[i] += w.normalStep[i];
}

SpanEnd EndOf(const Walker &w, const NGL_RECT &clip, bool normals)
{
    SpanEnd e;
    const int32_t v = Nearest(w.x);
    e.pixel = v >> 16;
    e.fraction = uint32_t(v) & 0xFFFF;
    ClampEnd(e, clip);
    ColorWords(e.colors, w.color);
    if (kSse && normals)
        for (int i = 0; i < 4; ++i)
            e.normal[i] = NormalWord(w.normal[i]);
    return e;
}

// The row at y taken from the polygon's vertices lying exactly on it.
void EdgeRow(NGL_SPAN_ROW &row, const Polygon &p, int32_t y, const NGL_RECT &clip)
{
    uint32_t l = UINT32_MAX, r = UINT32_MAX;
    for (uint32_t i = 0; i < p.n; ++i)
    {
        if (p.f[i].y != y)
            continue;
        if (l == UINT32_MAX || p.f[i].x < p.f[l].x)
            l = i;
        if (r == UINT32_MAX || p.f[i].x > p.f[r].x)
            r = i;
    }
    SpanEnd left, right;
    FlatRowEnds(left, right, p.f[l].x, p.f[r].x, clip);
    for (int k = 0; k < 2; ++k)
    {
        left.colors[k] = p.v[l].colors[k];
        right.colors[k] = p.v[r].colors[k];
    }
    if (kSse)
    {
        NormalWords(left.normal, p.v[l].n, 16384.0f);
        NormalWords(right.normal, p.v[r].n, 16384.0f);
    }
    WriteRow(row, left, right, kSse);
}

NGL_SPAN_TABLE *Build(NGL_SPAN_TABLE *table, const NGL_RECT &clip, uint32_t count, const float *positions,
                      const uint32_t *colors, const float *normals, const SpanStorage &storage, bool bandWalk)
{
    SpanVertex *in = storage.input;
    for (uint32_t i = 0; i < count; ++i)
    {
        SpanVertex &v = in[i];
        v.x = positions[2 * i];
        v.y = positions[2 * i + 1];
        if (!__builtin_isfinite(v.x) || !__builtin_isfinite(v.y))
            return nullptr;
        // The x87 form carries blue, green and red only.
        const uint32_t mask = kSse ? 0xFFFFFFFFu : 0x00FFFFFFu;
        v.colors[0] = colors != nullptr ? colors[2 * i] & mask : 0;
        v.colors[1] = colors != nullptr ? colors[2 * i + 1] & mask : 0;
        for (int k = 0; k < 4; ++k)
            v.n[k] = 0.0f;
        if (kSse && normals != nullptr)
        {
            const float *n = normals + 4 * i;
            const float squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
            // A zero-length normal stays zero rather than dividing by zero.
            if (squared > 0.0f)
            {
                const float length = __builtin_sqrtf(squared);
                for (int k = 0; k < 4; ++k)
                    v.n[k] = n[k] / length;
            }
        }
    }

    // A band walk cuts the polygon only at the fixed-point limits, not at
    // the clip's rows: the rows above the clip are walked and not stored.
    uint32_t n = bandWalk ? Clip(in, count, storage.vertical, true, -kWalkLimit, kWalkLimit)
                          : Clip(in, count, storage.vertical, true, float(clip.top), float(clip.bottom) + 1.0f);
    if (n < 3)
        return nullptr;
    n = Clip(storage.vertical, n, storage.horizontal, false, float(clip.left), float(clip.right) + 1.0f);
    if (n < 3)
        return nullptr;

    const SpanVertex *v = storage.horizontal;
    SpanFixed *f = storage.fixed;
    uint32_t top = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        f[i].x = Nearest(v[i].x * 65536.0f);
        f[i].y = Nearest(v[i].y * 65536.0f);
        if (f[i].y < f[top].y)
            top = i;
    }
    const Polygon polygon{v, f, n, kSse && normals != nullptr};
    const int32_t ymin = f[top].y;
    const int32_t r0 = (ymin >> 16) + 1;
    if (bandWalk)
    {
        // Wholly above or below the clip's rows.
        int32_t ymax = ymin;
        for (uint32_t i = 0; i < n; ++i)
            ymax = f[i].y > ymax ? f[i].y : ymax;
        if ((ymax >> 16) < clip.top - 1 || (ymin >> 16) > clip.bottom)
            return nullptr;
    }

    Walker forward{}, backward{};
    forward.current = forward.next = backward.current = backward.next = top;
    if (!Advance(forward, backward, r0, true, polygon))
    {
        // No edge crosses a sample line: the polygon lies inside one row.
        const int32_t row = ymin >> 16;
        if (!kSse || (ymin & 0xFFFF) != 0 || row < clip.top || row > clip.bottom)
            return nullptr;
        EdgeRow(table->rows[0], polygon, ymin, clip);
        table->firstRow = table->lastRow = row;
        return table;
    }
    if (!Advance(backward, forward, r0, false, polygon))
        return nullptr;

    int32_t firstRow = r0, lastRow = NGL_SPAN_TABLE_EMPTY;
    // A top edge lying on the clip top's line still gives the top row (one
    // the clip made; a band walk has none, and its rows follow the
    // sampling rule alone).
    if (!bandWalk && (ymin & 0xFFFF) == 0 && r0 - 1 == clip.top && clip.top <= clip.bottom)
    {
        firstRow = lastRow = r0 - 1;
        EdgeRow(table->rows[0], polygon, ymin, clip);
    }
    if (firstRow < clip.top)
        firstRow = clip.top;
    if (firstRow > clip.bottom)
        return nullptr;

    for (int32_t r = r0; r <= clip.bottom;)
    {
        const SpanEnd a = EndOf(forward, clip, polygon.normals), b = EndOf(backward, clip, polygon.normals);
        // On a tie the SSE form puts the forward end first, the x87 form the
        // backward end.
        const bool forwardLeft = kSse ? !Before(b, a) : Before(a, b);
        if (r >= firstRow)
        {
            WriteRow(table->rows[r - firstRow], forwardLeft ? a : b, forwardLeft ? b : a, polygon.normals);
            lastRow = r;
        }
        StepWalker(forward, polygon.normals);
        StepWalker(backward, polygon.normals);
        if (++r > clip.bottom)
            break;
        if (--forward.rows == 0 && !Advance(forward, backward, r, true, polygon))
            break;
        if (--backward.rows == 0 && !Advance(backward, forward, r, false, polygon))
            break;
    }
    if (lastRow == NGL_SPAN_TABLE_EMPTY || lastRow < clip.top || lastRow < firstRow)
        return nullptr;
    table->firstRow = firstRow;
    table->lastRow = lastRow;
    return table;
}
