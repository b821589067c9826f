// Where the station's GPS positions go: the GPS-only thread and the MLAT
// client's GPS hand every fix here. The first fix (and the first after the
// fix was lost) becomes the receiver position; a mobile station (feed
// configuration "mobile": "1") follows every fix, for decoding and for the
// feed's position.
#pragma once

namespace zf {

// newFix: the receiver reports a fix after having none.
void applyGpsPosition(float latitude, float longitude, float altitude, bool newFix);

}  // namespace zf
