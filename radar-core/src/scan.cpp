#include "quelta/scan.h"
namespace quelta {
bool ranks_before(const Alert&, const Alert&) { return false; }
Status scan_dataset(const RadarSpec&, const Dataset&, ScanResult&) { return RadarError::bad_spec("not implemented"); }
Status scan_events(const RadarSpec&, const EventLists&, ScanResult&, WorkerPool*) { return RadarError::bad_spec("not implemented"); }
}  // namespace quelta
