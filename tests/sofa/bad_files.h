// The broken SOFA files that make_files.py writes, each with the words its
// error line must hold: one table for the reader's tests, ovelbin~'s on the
// test host and those in Pd. ("missing.sofa" is written nowhere.)
#pragma once

namespace sofa_files {

struct BadFile {
    const char *file, *reason;
};

inline constexpr BadFile bad[] = {
    {"missing.sofa", "cannot open"},
    {"truncated.sofa", "not a SOFA file"},
    {"not_hdf5.sofa", "not a SOFA file"},
    {"other_convention.sofa", "the convention is GeneralFIR"},
    {"no_data_ir.sofa", "no Data.IR"},
    {"one_ear.sofa", "one ear only"},
    {"nan.sofa", "NaN or infinite"},
    {"inf.sofa", "NaN or infinite"},
    {"zero_length.sofa", "zero length"},
    {"million_directions.sofa", "1000000 directions: at most 12000"},
    {"million_taps.sofa", "1000000 taps: at most 16384"},
    {"rate_zero.sofa", "sampling rate is 0 Hz"},
    {"huge_attribute.sofa", "not a SOFA file"},
};

} // namespace sofa_files
