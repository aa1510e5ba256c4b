// Includes the one header its target names (QUORLIN_PROBE_HEADER); see CMakeLists.txt.
#include QUORLIN_PROBE_HEADER
