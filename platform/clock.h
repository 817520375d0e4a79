// The machine's clock (interrupt 21h functions 2Ah and 2Ch).
//
// Local date and time of the host, unless a setting pins them: SetPinnedDate /
// SetPinnedTime, or the environment variables BOXSWEEP_TODAY (YYYY-MM-DD) and
// BOXSWEEP_TIME (HH:MM:SS.hh), so that tests and a purge "as of" a given date
// see a fixed today. Both settings are read at the first use; a value that
// cannot be read ends the program (settings.h). BOXSWEEP_TIME may leave out the
// hundredths or the seconds ("08:30"). The weekday always follows the date.
#pragma once

#include <cstdint>

namespace platform {

// weekday: 0 = Sunday.
void DosGetDate(uint16_t& year, uint8_t& month, uint8_t& day, uint8_t& weekday);
void DosGetTime(uint8_t& hour, uint8_t& minute, uint8_t& second, uint8_t& hundredths);

// Pins the date (year 0 unpins) or the time (hour 255 unpins).
void SetPinnedDate(uint16_t year, uint8_t month, uint8_t day);
void SetPinnedTime(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths);

}  // namespace platform
