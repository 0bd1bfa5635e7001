#ifndef MORVANE_VARA_WALK_H
#define MORVANE_VARA_WALK_H

// The detector's circle test at one pixel, a walk round the circle by
// tables, which the response scans of every processor level (vara.cpp,
// vara_avx2.cpp) inline.

namespace morvane {
namespace circle_test {

enum { similar = 0, bright = 1, dark = 2 };
// The walk's states are 0 .. 9; a rejection ends in a state of its own.
enum { rejected = 10 };

// State after the first four points: A = p[0], Q = p[opp - 1], B1 = p[opp],
// B2 = p[opp + 1].
inline int start_state(int A, int Q, int B1, int B2)
{
    switch (A) {
    case bright:
        return Q == dark || B1 == dark || B2 == dark ? rejected : 0;
    case dark:
        return Q == bright || B1 == bright || B2 == bright ? rejected : 1;
    default:
        if (Q == similar || B2 == similar)
            return rejected;
        if (B1 == bright)
            return B2 == bright ? 3 : 6;
        if (B1 == dark || Q == dark)
            return B2 == bright ? 7 : 2;
        return rejected;
    }
}

// One step of the walk: point A, the two points B1, B2 held before the
// advance, and the new B2 read by it.
inline int next_state(int state, int A, int B1, int B2, int newB2)
{
    // Checks on B1 and B2 before the advance.
    switch (state) {
    case 0:
        if ((A == dark && (B1 == bright || B2 == bright)) || (A == similar && (B1 != bright || B2 != bright)))
            return rejected;
        break;
    case 1:
        if ((A == bright && (B1 == dark || B2 == dark)) || (A == similar && (B1 != dark || B2 != dark)))
            return rejected;
        break;
    case 4:
        if (A == similar && B2 != dark)
            return rejected;
        break;
    case 5:
        if (A == similar && B2 != bright)
            return rejected;
        break;
    case 8:
        if (A == bright && B2 == dark)
            return rejected;
        break;
    case 9:
        if (A == dark && B2 == bright)
            return rejected;
        break;
    case rejected:
        return rejected;
    }
    // The new B2 decides the next state.
    if (A == similar) {
        if (newB2 == similar || state == 8 || state == 9)
            return rejected;
        // From states of the bright family a similar point keeps the
        // bright-first order of next states; the dark family mirrors it.
        switch (state) {
        case 0:
        case 3:
        case 5:
        case 7:
            return newB2 == bright ? 3 : 6;
        default:  // 1, 2, 4, 6
            return newB2 == dark ? 2 : 7;
        }
    }
    if (A == bright) {
        if (newB2 == dark)
            return rejected;
        switch (state) {
        case 0: return 0;
        case 1: return 9;
        case 3: return 5;
        case 5: return 0;
        case 8: return 9;
        case 9: return 0;
        default: return rejected;  // 2, 4, 6, 7
        }
    }
    if (newB2 == bright)
        return rejected;
    switch (state) {
    case 0: return 8;
    case 1: return 1;
    case 2: return 4;
    case 4: return 1;
    case 8: return 1;
    case 9: return 8;
    default: return rejected;  // 3, 5, 6, 7
    }
}

// The walk as tables indexed by the classes of the points it reads, so that
// a step is a lookup instead of a chain of unpredictable branches. pair takes
// two steps at once and holds 729 times the state reached, ready to index
// the next pair: the lookups are the walk's critical path.
struct circle_walk {
    unsigned char start[81];        // 27 A + 9 Q + 3 B1 + B2
    unsigned char step[11][81];     // 27 A + 9 B1 + 3 B2 + new B2
    unsigned short pair[11 * 729];  // 729 state + 243 A + 81 next A + 27 B1 + 9 B2 + 3 new B2 + next new B2

    circle_walk()
    {
        for (int i = 0; i < 81; ++i) {
            start[i] = (unsigned char)start_state(i / 27, i / 9 % 3, i / 3 % 3, i % 3);
            for (int state = 0; state <= rejected; ++state)
                step[state][i] = (unsigned char)next_state(state, i / 27, i / 9 % 3, i / 3 % 3, i % 3);
        }
        for (int state = 0; state <= rejected; ++state)
            for (int i = 0; i < 729; ++i) {
                const int A = i / 243, A2 = i / 81 % 3, B1 = i / 27 % 3, B2 = i / 9 % 3, n = i / 3 % 3, n2 = i % 3;
                const int mid = next_state(state, A, B1, B2, n);
                pair[729 * state + i] = (unsigned short)(729 * next_state(mid, A2, B2, n, n2));
            }
    }
};

// In vara.cpp.
extern const circle_walk walk_tables;

// Bright 1, dark 2, similar 0, without branches.
inline int classify(int value, int lo, int hi)
{
    return (value > hi) | ((value < lo) << 1);
}

// The circle test at one pixel: 0 when the circle does not form the pattern of
// a corner or blob, otherwise nb * c - sum of the circle. The walk takes each
// point a of the first half with the points b - 1 and b opposite it.
inline int perform_one_point(const unsigned char* centre, const short* d, int nb, int c, int lo, int hi)
{
    const int opp = nb / 2;
    int B1 = classify(centre[d[opp]], lo, hi);
    int b2_value = centre[d[opp + 1]];
    int B2 = classify(b2_value, lo, hi);
    const int first = walk_tables.start[27 * classify(centre[d[0]], lo, hi) +
                                        9 * classify(centre[d[opp - 1]], lo, hi) + 3 * B1 + B2];
    if (first == rejected)
        return 0;

    int state729 = 729 * first;
    int sum = 0;
    int a = 1;
    for (; a < opp; a += 2) {
        const int a_value = centre[d[a]], a2_value = centre[d[a + 1]];
        const int n_value = centre[d[opp + 1 + a]], n2_value = centre[d[opp + 2 + a]];
        const int n = classify(n_value, lo, hi), n2 = classify(n2_value, lo, hi);
        state729 = walk_tables.pair[state729 + 243 * classify(a_value, lo, hi) + 81 * classify(a2_value, lo, hi) +
                                    27 * B1 + 9 * B2 + 3 * n + n2];
        if (state729 == 729 * rejected)
            return 0;
        // Each advance moves B1 to the old B2's point, which the sum counts with A.
        sum -= b2_value + a_value + n_value + a2_value;
        B1 = n;
        B2 = n2;
        b2_value = n2_value;
    }
    if (a == opp) {
        const int a_value = centre[d[a]];
        const int n = classify(centre[d[opp + 1 + a]], lo, hi);
        if (walk_tables.step[state729 / 729][27 * classify(a_value, lo, hi) + 9 * B1 + 3 * B2 + n] == rejected)
            return 0;
        sum -= b2_value + a_value;
    }
    return sum + nb * c;
}

}
}

#endif
