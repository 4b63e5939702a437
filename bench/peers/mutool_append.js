// mutool run mutool_append.js IN OUT
// The least work a text stamp can be: the page's old content streams stay as they are, wrapped
// by a shared "q" stream before them and a shared stamp stream after them.
var doc = new PDFDocument(scriptArgs[0]);
var font = doc.addSimpleFont(new Font("Helvetica"), "Latin");
var gs = doc.addObject({ Type: "ExtGState", ca: 0.3, CA: 0.3 });
var pre = doc.addStream("q\n", {});
var post = doc.addStream("Q\nq /GS_STAMP gs 1 0 0 rg 1 0 0 RG BT /F_STAMP 12 Tf 50 50 Td " +
                         "(CONFIDENTIAL) Tj ET Q\n", {});
var n = doc.countPages();
for (var i = 0; i < n; ++i) {
    var page = doc.findPage(i);
    var old = page.get("Contents");
    var arr = doc.newArray();
    arr.push(pre);
    if (old.isArray()) {
        for (var k = 0; k < old.length; ++k)
            arr.push(old.get(k));
    } else if (old && !old.isNull()) {
        arr.push(old);
    }
    arr.push(post);
    page.put("Contents", arr);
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
doc.save(scriptArgs[1], "");
