/*
 * Turns ini text into typed values and writes them back as text. IniParser::parse resets the
 * reading state and hands each "[name]" header to readNextSection, which finds the registered
 * section and lets it read its own lines. The single token buffer links all the readers: nextToken
 * overwrites it, a section stops with the following "[" still in it, and each parameter converts
 * what it finds there. Characters pass through readChar, which keeps the positions that printError
 * reports.
 */
#include "videosource/iniparser.h"

#include "morvane/handles.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Line breaks count as plain blanks, so a key, its "=" and its value may stand on different lines.
bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_single(int c)
{
    return c == '[' || c == ']' || c == '=';
}

// One less than the size of IniParser::token, which leaves room for the closing null.
const int max_token = 255;

}

void errorPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void IniSection::print(FILE* f)
{
    std::fprintf(f, "[%s]\n", name);
}

IniParser::IniParser(void* user_data)
    : file(0), filename(0), user_data(user_data), column(0), line(1), stop_line(1), stop_column(0)
{
    token[0] = 0;
}

void IniParser::addSection(IniSection* section)
{
    sections.push_back(section);
}

// Only the pointer is kept, and it stays set after the return: messages of a later parse(FILE*)
// still use it, so the text must live that long.
int IniParser::parse(const char* name)
{
    filename = name;
    FILE* f = 0;
    if (name)
        f = std::fopen(name, "rt");
    else
        errno = EINVAL;
    return parse(f);
}

int IniParser::parse(FILE* f)
{
    const char* name = filename ? filename : "(null)";
    if (!f) {
        // Relies on errno as the failed open left it; the overload taking a name sets EINVAL for a
        // null name, where no open was tried.
        errorPrint("%s: %s", name, std::strerror(errno));
        return -1;
    }
    file = f;
    line = 1;
    column = 0;
    stop_line = 1;
    stop_column = 0;
    at_end = false;
    open_quote = false;
    int result = 1;
    // The loop expects a token already read. Later rounds get theirs from the section just parsed,
    // which stops at the next "[".
    nextToken();
    while (!std::feof(file) && !std::ferror(file)) {
        if (std::strcmp(token, "[") != 0) {
            printError("expecting '['");
            result = 0;
            break;
        }
        if (!readNextSection()) {
            printError("failed to read section");
            result = 0;
            break;
        }
    }
    // A quote never closed took the rest of the file as its text: not a file read whole.
    if (result == 1 && open_quote) {
        printError("unexpected end of file.");
        result = 0;
    }
    // A read error (a directory, say) would otherwise pass for the end of the file.
    if (result == 1 && std::ferror(file)) {
        errorPrint("%s: %s", name, std::strerror(errno));
        result = 0;
    }
    std::fclose(file);
    file = 0;
    return result;
}

bool IniParser::wparse(const wchar_t*)
{
    return false;
}

bool IniParser::dumpExampleFile(const char* name)
{
    // Opening for writing empties an existing file at once, before any section is printed.
    morvane::file_ptr f(std::fopen(name, "wt"));
    if (!f) {
        std::perror(name);
        return false;
    }
    for (IniSection* s : sections)
        s->print(f.get());
    // Output is buffered, so a full disk may show only when the file is closed; success is
    // reported only after that.
    if (!morvane::close_file(f)) {
        std::perror(name);
        return false;
    }
    return true;
}

// For "ab" and a line break, "b" leaves the stop position at 1:2 and the break moves it to 1:3,
// while line is already 2 and column 0.
int IniParser::readChar()
{
    int c = std::fgetc(file);
    if (c == '\n') {
        stop_line = line;
        stop_column = column + 1;
        ++line;
        column = 0;
    } else {
        ++column;
        if (c == EOF) {
            // Reading again at the end of the file must not push the reported column further.
            if (!at_end)
                ++stop_column;
            at_end = true;
        } else {
            stop_line = line;
            stop_column = column;
        }
    }
    return c;
}

// Since the line break after a comment is returned, "2.25# note" ends its word just as a blank
// would.
int IniParser::getChar()
{
    int c = readChar();
    if (c == '#') {
        // A word that the comment ends stops at the "#".
        const int at_line = stop_line, at_column = stop_column;
        do
            c = readChar();
        while (c != '\n' && c != EOF);
        stop_line = at_line;
        stop_column = at_column;
    }
    return c;
}

// Meant for one character that is not a line break, as only the column is stepped back. In "a=1"
// the "=" is read at column 2, returned, and read at column 2 again as its own token.
void IniParser::putBack(int c)
{
    std::ungetc(c, file);
    --column;
    stop_line = line;
    stop_column = column;
}

// A word that runs into the end of the file is stored in token but still gives false; a quoted
// text closed by the very last character gives true.
bool IniParser::nextToken()
{
    int c = getChar();
    while (is_blank(c))
        c = getChar();
    int n = 0;
    if (c == EOF) {
        token[0] = 0;
        return false;
    }
    if (is_single(c)) {
        token[0] = char(c);
        token[1] = 0;
        return true;
    }
    if (c == '"') {
        // No escapes, and "#" is an ordinary character here.
        while (n < max_token) {
            c = readChar();
            if (c == EOF || c == '"')
                break;
            token[n++] = char(c);
        }
        // A text of exactly max_token characters still ends at its quote;
        // left unread, that quote would open a text of its own.
        if (n == max_token) {
            // Peeks with fgetc instead of readChar so that line and column stay put until the
            // character is really consumed.
            const int next = std::fgetc(file);
            if (next != EOF)
                std::ungetc(next, file);
            // The quote is consumed; anything else is the rest, read next.
            c = next == '"' ? readChar() : next;
        }
        token[n] = 0;
        // Calls made once the end is reached return before this line, so the flag lasts until
        // parse checks it.
        open_quote = c == EOF;
        return c != EOF;
    }
    // From here a quote is an ordinary character, so -a"b" is one word. A word of 300 characters
    // comes out as two tokens, of 255 and 45.
    token[n++] = char(c);
    while (n < max_token) {
        c = getChar();
        if (c == EOF) {
            token[n] = 0;
            return false;
        }
        if (is_blank(c))
            break;
        if (is_single(c)) {
            putBack(c);
            break;
        }
        token[n++] = char(c);
    }
    token[n] = 0;
    return true;
}

bool IniParser::readNextSection()
{
    if (std::strcmp(token, "[") != 0)
        return false;
    nextToken();
    // Copied because the next nextToken overwrites the buffer.
    std::string name = token;
    nextToken();
    if (std::strcmp(token, "]") != 0) {
        printError("expecting ']'");
        return false;
    }
    // The comparison is case-sensitive, and of two sections with the same name the one added first
    // gets the lines.
    for (IniSection* s : sections)
        if (std::strcmp(s->name, name.c_str()) == 0)
            return s->parse(this);
    printError("unkown section name");
    std::fprintf(stderr, "%s\n", name.c_str());
    return false;
}

void IniParser::printError(const char* message)
{
    // The format ends in a line break and errorPrint adds another, hence the empty line after each
    // message.
    errorPrint("%s:%d:%d (%s) %s\n", filename ? filename : "(null)", stop_line, stop_column, token,
               message);
}

ParamSection::Param* ParamSection::find(const char* key)
{
    for (auto& p : params)
        if (std::strcmp(p->name, key) == 0)
            return p.get();
    return 0;
}

// Returning true leaves either "[" as the current token, for IniParser::parse to open the next
// section, or the stream at its end.
bool ParamSection::parse(IniParser* parser)
{
    for (;;) {
        if (!parser->nextToken() || std::strcmp(parser->token, "[") == 0)
            return true;
        if (Param* p = find(parser->token)) {
            parser->nextToken();
            if (std::strcmp(parser->token, "=") != 0) {
                parser->printError("expecting '='");
                return false;
            }
            // A value written as a word needs a character after it: "small = 5" cut off right
            // after the 5 is refused.
            if (!parser->nextToken()) {
                parser->printError("unexpected end of file.");
                return false;
            }
            if (!p->parse(parser))
                return false;
        } else {
            parser->printError("warning: unknown parameter");
            parser->nextToken();
            if (std::strcmp(parser->token, "=") != 0)
                return false;
            // Exactly one token is skipped as the value, so after "bogus = 4" reading goes on with
            // the next key. An end of file here is noticed by the nextToken at the top of the
            // loop.
            parser->nextToken();
        }
    }
}

void ParamSection::print(FILE* f)
{
    IniSection::print(f);
    for (auto& p : params) {
        std::fprintf(f, "%s = ", p->name);
        p->print(f);
    }
}

void ParamSection::addIntParam(const char* name, int* variable, int default_value, int min,
                               int max)
{
    *variable = default_value;
    // The parameter keeps the address of the variable, which must therefore outlive the section's
    // use.
    params.emplace_back(new IntParam(name, variable, min, max));
}

void ParamSection::addDoubleParam(const char* name, double* variable, double default_value,
                                  double min, double max)
{
    *variable = default_value;
    params.emplace_back(new DoubleParam(name, variable, min, max));
}

void ParamSection::addBoolParam(const char* name, bool* variable, bool default_value)
{
    *variable = default_value;
    params.emplace_back(new BoolParam(name, variable));
}

// The default is duplicated because StringParam::parse frees the old text. It must not be null,
// and whatever the variable pointed to before is not freed.
void ParamSection::addStringParam(const char* name, char** variable, const char* default_value)
{
    *variable = strdup(default_value);
    params.emplace_back(new StringParam(name, variable));
}

bool ParamSection::IntParam::parse(IniParser* parser)
{
    // strtol rather than "%d", so that an overflow is out of range instead of wrapping.
    const char* text = parser->token;
    char* end = 0;
    // strtol sets errno on overflow but never clears it, so an older ERANGE would reject a good
    // number.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text) {
        parser->printError("warning: cannot convert to int.");
        return false;
    }
    // Where long has 64 bits, 2147483648 converts without an error and is stopped by max instead.
    // The variable keeps its former value on any refusal.
    if (errno == ERANGE || v < min || v > max) {
        parser->printError("value out of range");
        return false;
    }
    *value = int(v);
    return true;
}

bool ParamSection::DoubleParam::parse(IniParser* parser)
{
    const char* text = parser->token;
    char* end = 0;
    double v = std::strtod(text, &end);
    // Only a text with no number at its start is refused here; characters after the number are
    // ignored.
    if (end == text) {
        parser->printError("warning: cannot convert to double.");
        return false;
    }
    if (!(v >= min && v <= max)) { // a NaN lies in no interval
        parser->printError("value out of range");
        return false;
    }
    *value = v;
    return true;
}

bool ParamSection::BoolParam::parse(IniParser* parser)
{
    if (std::strcmp(parser->token, "true") == 0) {
        *value = true;
    } else if (std::strcmp(parser->token, "false") == 0) {
        *value = false;
    } else {
        parser->printError("boolean option should be \"true\" or \"false\".");
        return false;
    }
    return true;
}

bool ParamSection::StringParam::parse(IniParser* parser)
{
    // Pointers to the old text taken from the variable become invalid here; freeing null is
    // harmless.
    std::free(*value);
    *value = strdup(parser->token);
    return true;
}

void ParamSection::IntParam::print(FILE* f)
{
    std::fprintf(f, "%d\n", *value);
}

void ParamSection::DoubleParam::print(FILE* f)
{
    // Writes six decimals: 0.5 becomes 0.500000, and finer digits are rounded away.
    std::fprintf(f, "%lf\n", *value);
}

void ParamSection::BoolParam::print(FILE* f)
{
    std::fputs(*value ? "true\n" : "false\n", f);
}

namespace {

// Whether text reads back whole as a word: a quoted text cannot hold a quote,
// and a word can, as long as it holds nothing that ends or opens a token.
bool reads_as_word(const char* text)
{
    // An empty text would give no token, a longer one would be cut, and a leading quote would
    // start a quoted text.
    const size_t n = std::strlen(text);
    if (n == 0 || n > size_t(max_token) || text[0] == '"')
        return false;
    for (const char* p = text; *p; ++p)
        if (is_blank(*p) || is_single(*p) || *p == '#')
            return false;
    return true;
}

}

// Null is written as an empty quoted text. Quotes are the usual form, so -quiet is written as
// "-quiet", while -a"b" goes out bare.
void ParamSection::StringParam::print(FILE* f)
{
    const char* text = *value ? *value : "";
    if (std::strchr(text, '"') && reads_as_word(text))
        std::fprintf(f, "%s\n", text);
    else
        std::fprintf(f, "\"%s\"\n", text);
}

// The type of this selects the visitor's overload, so a caller holding only a Param reaches the
// handler for its real kind.
void ParamSection::IntParam::visit(ParamVisitor* visitor)
{
    visitor->visit(this);
}

void ParamSection::DoubleParam::visit(ParamVisitor* visitor)
{
    visitor->visit(this);
}

void ParamSection::BoolParam::visit(ParamVisitor* visitor)
{
    visitor->visit(this);
}

void ParamSection::StringParam::visit(ParamVisitor* visitor)
{
    visitor->visit(this);
}
