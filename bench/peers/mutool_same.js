// mutool run mutool_same.js IN OUT
// Our job exactly: every page's content is inflated and joined with the stamp into one new
// deflated stream "q old Q stamp"; the page's resources name the stamp's font and state.
var doc = new PDFDocument(scriptArgs[0]);
var font = doc.addSimpleFont(new Font("Helvetica"), "Latin");
var gs = doc.addObject({ Type: "ExtGState", ca: 0.3, CA: 0.3 });
var stamp = "\nq\n/GS_STAMP gs\n1.0000 0.0000 0.0000 rg\n1.0000 0.0000 0.0000 RG\n" +
            "1.000000 0.000000 -0.000000 1.000000 50.00 50.00 cm\nBT\n/F_STAMP 12 Tf\n" +
            "14.40 TL\n(CONFIDENTIAL) Tj\nET\nQ\n";
var n = doc.countPages();
for (var i = 0; i < n; ++i) {
    var page = doc.findPage(i);
    var old = page.get("Contents");
    var buf = new Buffer();
    buf.writeLine("q");
    if (old.isArray()) {
        for (var k = 0; k < old.length; ++k) {
            buf.writeBuffer(old.get(k).readStream());
            buf.writeLine("");
        }
    } else if (old && !old.isNull()) {
        buf.writeBuffer(old.readStream());
    }
    buf.write("\nQ");
    buf.write(stamp);
    page.put("Contents", doc.addStream(buf, {}));
    var res = page.get("Resources");
    if (!res || res.isNull()) {
        res = doc.newDictionary();
        page.put("Resources", res);
    }
    var fonts = res.get("Font");
    if (!fonts || fonts.isNull()) {
        fonts = doc.newDictionary();
        res.put("Font", fonts);
    }
    fonts.put("F_STAMP", font);
    var states = res.get("ExtGState");
    if (!states || states.isNull()) {
        states = doc.newDictionary();
        res.put("ExtGState", states);
    }
    states.put("GS_STAMP", gs);
}
// "compress" deflates the new streams (the old ones are copied as they are); "garbage" leaves
// out the replaced streams, as we do.
doc.save(scriptArgs[1], "compress,garbage");
