// kelvo-identity-probe: drives the identity state, identity paths and file references in one process, for tests.
// Reads lines {"op": NAME, "args": OBJECT} and answers each, in order, with {"ok": VALUE} or {"error": TEXT}.
//   printf '{"op":"encode_identity_segment","args":{"text":"a b"}}\n' | kelvo-identity-probe   ->   {"ok":"a%20b"}
#include "probe_ops.h"

#include "probe-lines/probe_lines.h"

#include <iostream>

int main()
{
    std::ios::sync_with_stdio(false);
    return probe_lines::serve(std::cin, std::cout, identity_probe::run_op);
}
