// One minute of processed data and its upload text.
#ifndef MOVELYN_DATASERIESVALUE_H
#define MOVELYN_DATASERIESVALUE_H

#include <string>

namespace movelyn {

class DataSeriesValue {
public:
    double ee() const noexcept { return ee_; }
    double mets() const noexcept { return mets_; }
    double lyingDown() const noexcept { return lyingDown_; }
    double sleeping() const noexcept { return sleeping_; }
    double steps() const noexcept { return steps_; }
    void setEe(double v) noexcept { ee_ = v; }
    void setMets(double v) noexcept { mets_ = v; }
    void setLyingDown(double v) noexcept { lyingDown_ = v; }
    void setSleeping(double v) noexcept { sleeping_ = v; }
    void setSteps(double v) noexcept { steps_ = v; }

    // True when every number is finite (the text of any other is meaningless).
    [[nodiscard]] bool isFinite() const noexcept;

    // "ee|mets|lying|sleeping|steps": three fraction digits, "True"/"False",
    // no fraction digits; always "." and plain digits whatever the locale.
    [[nodiscard]] std::string stringValue() const;
    // Appends the minute text to out.
    void appendTo(std::string& out) const;
    [[nodiscard]] std::string description() const { return "DataSeriesValue: " + stringValue(); }

private:
    double ee_ = 0;
    double mets_ = 0;
    double lyingDown_ = 0;
    double sleeping_ = 0;
    double steps_ = 0;
};

}  // namespace movelyn

#endif
