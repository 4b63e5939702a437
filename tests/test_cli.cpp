// test_cli.cpp: orvik-stamp's edges: "--" ends the options, values out of range are refused
// with what the option takes, --dry-run checks a run without writing (and orvik_job_check
// makes the same checks), and a stamp under an opaque page picture is noted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvik.h"
#include "png/png_codec.h"
#include "test_support.h"

namespace {

using ts::quote;

const std::string k_tool = ORVIK_STAMP_TOOL;
const std::string k_corpus = std::string(ORVIK_CORPUS) + "/pdf/";

struct Outcome {
    int status = 0;
    std::string out, err;
};

Outcome stamp(const std::string& args, const ts::TempDir& dir) {
    Outcome r;
    std::string err_file = dir.file("stderr.txt");
    r.status =
        ts::run(quote(k_tool) + " " + args + " 2>" + quote(err_file) + " </dev/null", &r.out);
    r.err = ts::read_file(err_file);
    return r;
}

std::string pages(int n) {
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int k = 0; k < n; ++k) {
        kids += std::to_string(3 + k) + " 0 R ";
        o.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>");
    }
    o[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
    return ts::make_pdf(o);
}

class Cli : public ::testing::Test {
  protected:
    ts::TempDir dir;
    std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    void SetUp() override { ts::write_file(in, pages(3)); }
    std::string io() const { return quote(in) + " " + quote(out) + " "; }
    // The red box of the output's first page, rendered at 72 dpi, against the pixels it should
    // cover (from the top left, the ends past the last pixel), within a pixel.
    void expect_red_box(double x0, double y0, double x1, double y1) const {
        ts::InkBox box = ts::red_box(ts::render(out, 1, dir.path));
        ASSERT_FALSE(box.empty());
        EXPECT_NEAR(box.x0, x0, 1);
        EXPECT_NEAR(box.y0, y0, 1);
        EXPECT_NEAR(box.x1 + 1, x1, 1);
        EXPECT_NEAR(box.y1 + 1, y1, 1);
    }
};

TEST_F(Cli, DoubleDashEndsTheOptions) {
    Outcome r = stamp("text " + io() + "--at 20,100 -- --DRAFT--", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ts::pdf_text(out, 1).find("--DRAFT--"), std::string::npos);
    EXPECT_TRUE(ts::qpdf_clean(out));
    // Without it the text reads as an option, and the message says where it goes.
    r = stamp("text " + io() + "--DRAFT--", dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option --DRAFT-- (a text that starts with -- goes after --)"),
              std::string::npos)
        << r.err;
    // After "--" nothing is an option: the positionals are then one too many.
    r = stamp("text " + io() + "-- X --opacity 0.5", dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("'text' takes IN OUT TEXT"), std::string::npos) << r.err;
}

TEST_F(Cli, ValuesOutOfRangeAreRefusedWithWhatTheOptionTakes) {
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"--opacity 2", "bad value for --opacity: 2 (0 to 1)"},
        {"--opacity -0.01", "bad value for --opacity: -0.01 (0 to 1)"},
        {"--scale 0", "bad value for --scale: 0 (more than 0, at most 1000)"},
        {"--scale -1", "bad value for --scale: -1 (more than 0, at most 1000)"},
        {"--color 300,0,0",
         "bad value for --color: 300,0,0 (R,G,B each 0 to 255, #rrggbb, or none)"},
        {"--size 0", "bad value for --size: 0 (1 to 10000)"},
        {"--margin 60%", "bad value for --margin: 60% (points from 0 to 1000000, or 0% to 50%)"},
        {"--pages 0", "bad value for --pages: 0 (page numbers from 1 and ranges, e.g. 1,3-5,9)"},
        {"--anchor middle", "bad value for --anchor: middle (one of top-left, top, top-right, "
                            "left, center, right, bottom-left, bottom, bottom-right)"},
        {"--align justify", "bad value for --align: justify (one of left, center, right)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = stamp("text " + io() + "X " + c.args, dir);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(std::string("orvik-stamp: ") + c.message + "\n"), std::string::npos)
            << r.err;
        EXPECT_FALSE(ts::file_exists(out));
    }
    // The ends of a range are in it.
    for (const char* args : {"--opacity 0", "--opacity 1", "--size 1", "--size 10000"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(stamp("text " + io() + "X " + args, dir).status, 0);
    }
}

// A page that declares a signature with a byte range, as a signed file does.
std::string signed_like() {
    return ts::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] /SigFlags 3 >> >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Annots [4 0 R] >>",
         "<< /FT /Sig /T (S) /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R /V 5 0 R >>",
         "<< /Type /Sig /Filter /Adobe.PPKLite /ByteRange [0 10 20 30] /Contents <00> >>"});
}

TEST_F(Cli, DryRunChecksARunAndWritesNothing) {
    struct Case {
        std::string what, input, args;
        int status;
        std::string said; // on standard output (status 0) or standard error
    };
    const std::string encrypted = k_corpus + "user-password-003.pdf";
    const std::string signed_pdf = dir.file("signed.pdf");
    ts::write_file(signed_pdf, signed_like());
    std::vector<Case> cases = {
        {"plain", in, "--pages 1,3", 0,
         ": would stamp 2 of 3 pages; full rewrite; not signed; not encrypted\n"},
        {"update", in, "--incremental", 0,
         ": would stamp 3 of 3 pages; incremental update; not signed; not encrypted\n"},
        {"signed", signed_pdf, "", 0,
         ": would stamp 1 of 1 pages; incremental update; signed; not encrypted\n"},
        {"page out of range", in, "--pages 4", 1, "page 4 is out of range"},
        {"unknown font", in, "--font 'No Such Face'", 1, "font: no font is named No Such Face"},
        {"option misfit", in, "--format %Y", 2, "--format applies to datetime only"},
    };
    if (ts::file_exists(encrypted)) {
        cases.push_back({"no password", encrypted, "", 1, "password"});
        cases.push_back({"password", encrypted, "--password Hello", 0,
                         ": would stamp 1 of 1 pages; full rewrite; not signed; encrypted\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r =
            stamp("text " + quote(c.input) + " " + quote(out) + " X --dry-run " + c.args, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0)
            EXPECT_EQ(r.out, c.input + c.said);
        else
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(ts::file_exists(out));
    }
    // The pages counted are those a real run stamps.
    ASSERT_EQ(stamp("text " + io() + "X --pages 1,3", dir).status, 0);
    EXPECT_NE(ts::pdf_text(out, 3).find('X'), std::string::npos);
    EXPECT_EQ(ts::pdf_text(out, 2).find('X'), std::string::npos);

    // Several inputs: a line for each, and no output folder is made.
    Outcome r = stamp("text " + quote(in) + " " + quote(signed_pdf) + " --out-dir " +
                          quote(dir.file("made")) + " X --dry-run --quiet",
                      dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(in + ": would stamp 3 of 3 pages"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(signed_pdf + ": would stamp 1 of 1 pages"), std::string::npos);
    EXPECT_FALSE(ts::file_exists(dir.file("made")));
}

TEST_F(Cli, JobDryRunGivesAReportAndNoOutput) {
    orvik_job* job = orvik_job_new();
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(orvik_job_set(job, "dry-run", nullptr), 1);
    ASSERT_EQ(orvik_job_stamp_text(job, "X"), 1);
    const std::string bytes = pages(2);
    void* data = reinterpret_cast<void*>(1);
    size_t len = 1;
    EXPECT_EQ(orvik_job_run_memory(job, bytes.data(), bytes.size(), &data, &len), 1)
        << orvik_job_error(job);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    std::string report = orvik_job_report(job);
    EXPECT_NE(report.find("\"pages_stamped\":2,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"dry_run\":true,\"pages_total\":2,\"signed\":false"), std::string::npos)
        << report;
    EXPECT_EQ(orvik_job_run(job, in.c_str(), out.c_str()), 1);
    EXPECT_FALSE(ts::file_exists(out));
    // The check a dry run makes is orvik_job_check's.
    ASSERT_EQ(orvik_job_set(job, "format", "%Y"), 1);
    EXPECT_EQ(orvik_job_check(job, "text"), 0);
    EXPECT_STREQ(orvik_job_error(job), "--format applies to datetime only");
    EXPECT_EQ(orvik_job_check(job, "datetime"), 1);
    orvik_job_free(job);
}

// A gray picture of 2 x 2 pixels; `extra` adds to its dictionary.
std::string picture(const std::string& extra) {
    return ts::stream_obj("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace "
                          "/DeviceGray /BitsPerComponent 8 " +
                              extra,
                          std::string("\x40\x80\xC0\xFF", 4));
}

TEST_F(Cli, AStampUnderAnOpaquePagePictureIsNoted) {
    // Page 1 text, page 2 a scan (with an invisible text layer and an offset box), page 3 a
    // picture with a soft mask, page 4 a picture over half the page, page 5 a clipped one,
    // page 6 a scan turned by a quarter.
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R 8 0 R] "
                                  "/Count 6 >>"};
    auto page = [](int content, const char* box) {
        return "<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(box) + " /Contents " +
               std::to_string(content) +
               " 0 R /Resources << /XObject << /Im1 15 0 R /Im2 16 0 R >> /Font << /F1 17 0 R "
               ">> >> >>";
    };
    o.push_back(page(9, "[0 0 300 200]"));
    o.push_back(page(10, "[10 20 310 220]"));
    o.push_back(page(11, "[0 0 300 200]"));
    o.push_back(page(12, "[0 0 300 200]"));
    o.push_back(page(13, "[0 0 300 200]"));
    o.push_back(page(14, "[0 0 300 200]"));
    o.push_back(ts::stream_obj("", "BT /F1 12 Tf 20 20 Td (text) Tj ET"));
    o.push_back(ts::stream_obj(
        "", "q 300 0 0 200 10 20 cm /Im1 Do Q\nBT 3 Tr /F1 12 Tf 20 20 Td (ocr) Tj ET"));
    o.push_back(ts::stream_obj("", "q 300 0 0 200 0 0 cm /Im2 Do Q"));
    o.push_back(ts::stream_obj("", "q 150 0 0 200 0 0 cm /Im1 Do Q"));
    o.push_back(ts::stream_obj("", "q 0 0 100 100 re W n 300 0 0 200 0 0 cm /Im1 Do Q"));
    o.push_back(ts::stream_obj("", "q 0 200 -300 0 300 0 cm /Im1 Do Q"));
    o.push_back(picture(""));
    o.push_back(picture("/SMask 18 0 R"));
    o.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    o.push_back(picture(""));
    ts::write_file(in, ts::make_pdf(o));

    Outcome r = stamp("text " + io() + "UNDER --under --size 40 --at 40,60 --color 255,0,0", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "note: page 2 is an opaque picture; an --under stamp is hidden there (try "
                     "--blend multiply)\n"
                     "note: page 6 is an opaque picture; an --under stamp is hidden there (try "
                     "--blend multiply)\n");
    EXPECT_TRUE(ts::qpdf_clean(out));
    // The note is true: under the scan no red shows, on the text page it does; the blend it
    // suggests shows it.
    EXPECT_TRUE(ts::red_box(ts::render(out, 2, dir.path, "under")).empty());
    EXPECT_FALSE(ts::red_box(ts::render(out, 1, dir.path, "text")).empty());
    r = stamp("text " + io() +
                  "UNDER --under --blend multiply --size 40 --at 40,60 --color "
                  "255,0,0 --pages 2",
              dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(ts::red_box(ts::render(out, 2, dir.path, "multiply")).empty());
    // Over the page nothing hides the stamp.
    r = stamp("text " + io() + "OVER --pages 2", dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace

namespace {

// A red picture of w x h pixels.
void red_png(const std::string& path, int w, int h) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 255;
        rgba[i + 3] = 255;
    }
    size_t n = 0;
    uint8_t* png = ko_png_encode(w, h, rgba.data(), &n);
    ts::write_file(path, std::string(reinterpret_cast<char*>(png), n));
    std::free(png);
}

} // namespace

// An option that cannot mean anything for the stamp is a usage error, with nothing written.
TEST_F(Cli, OptionsThatMeanNothingForTheStampAreRefused) {
    red_png(dir.file("p.png"), 4, 4);
    const std::string pic = quote(dir.file("p.png")) + " ";
    struct Case {
        std::string args;
        const char* message;
    } cases[] = {
        {"text " + io() + "X --scale 2", "--scale does not apply to text stamps"},
        {"datetime " + io() + "--scale 2", "--scale does not apply to datetime stamps"},
        {"image " + io() + pic + "--size 12", "--size does not apply to image stamps"},
        {"image " + io() + pic + "--color 255,0,0", "--color does not apply to image stamps"},
        {"pdf " + io() + quote(in) + " --size 12", "--size does not apply to pdf stamps"},
        {"pdf " + io() + quote(in) + " --color '#ff0000'", "--color does not apply to pdf stamps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = stamp(c.args, dir);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(std::string("orvik-stamp: ") + c.message + "\n"), std::string::npos)
            << r.err;
        EXPECT_FALSE(ts::file_exists(out));
    }
}

// A picture turns with --rotate about its lower-left corner at --at, or about the anchor
// point, as a text turns about its first baseline's start.
TEST_F(Cli, PicturesTurnWithRotate) {
    red_png(dir.file("p.png"), 40, 20);
    const std::string base = "image " + io() + quote(dir.file("p.png")) + " --scale 2 ";
    struct Case {
        const char* args;
        int x0, y0, x1, y1; // the red box in the rendering: pixels from the top left
    } cases[] = {
        {"--at 100,60", 100, 100, 180, 140},
        {"--at 100,60 --rotate 90", 60, 60, 100, 140},
        {"--at 100,60 --rotate 180", 20, 140, 100, 180},
        {"--anchor center --rotate 90", 130, 60, 170, 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = stamp(base + c.args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_red_box(c.x0, c.y0, c.x1, c.y1);
    }
}

// A picture by its size on the page: --width and --height in points, mm or % of the page,
// one alone keeping the proportions; --dpi from its pixels; --fit to the page as displayed.
TEST_F(Cli, PicturesBySize) {
    red_png(dir.file("p.png"), 40, 20);
    const std::string base = "image " + io() + quote(dir.file("p.png")) + " ";
    struct Case {
        const char* args;
        double x0, y0, x1, y1; // the red box in the rendering: points from the top left
    } cases[] = {
        {"--at 10,10 --width 100", 10, 140, 110, 190},
        {"--at 10,10 --height 50%", 10, 90, 210, 190},
        {"--at 10,10 --width 20mm --height 1in", 10, 118, 66.69, 190},
        {"--at 10,10 --dpi 144", 10, 180, 30, 190},
        {"--fit", 0, 25, 300, 175},
        {"--fit --margin 20", 20, 35, 280, 165},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = stamp(base + c.args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_red_box(c.x0, c.y0, c.x1, c.y1);
    }
    struct Bad {
        std::string args;
        const char* message;
    } bad[] = {
        {base + "--width 0", "bad value for --width: 0 (more than 0: points, or with pt, mm, cm, "
                             "in or %)"},
        {base + "--width 5furlongs", "bad value for --width: 5furlongs"},
        {base + "--dpi 0", "bad value for --dpi: 0 (1 to 100000)"},
        {base + "--fit --width 50", "--fit and --width, --height or --dpi cannot be combined"},
        {base + "--dpi 300 --height 1in", "--dpi and --width or --height cannot be combined"},
        {"text " + io() + "X --width 50", "--width, --height and --dpi apply to image only"},
    };
    std::remove(out.c_str());
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.args);
        Outcome r = stamp(c.args, dir);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(ts::file_exists(out));
    }
}
