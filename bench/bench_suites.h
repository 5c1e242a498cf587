#ifndef OLV_PIRK_BENCH_SUITES_H
#define OLV_PIRK_BENCH_SUITES_H

// Each suite registers its benchmarks by name; bench/report.py pairs every
// ".../lib" figure with the ".../floor" figure of the same name.
void register_inbound_benchmarks();
void register_outbound_benchmarks();
void register_round_trip_benchmarks();
void register_link_benchmarks();
// Ends the connections that outbound benchmarks share, before exit.
void release_outbound_rig();

#endif
