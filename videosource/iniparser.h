#ifndef VIDEOSOURCE_INIPARSER_H
#define VIDEOSOURCE_INIPARSER_H

// Reader of small ini files ("[SECTION]" lines, then "key = value" lines) whose
// sections bind typed parameters to program variables, and writer of an example
// file holding the current values.

#include <cstdio>
#include <memory>
#include <vector>

class IniParser;

class IniSection {
public:
    const char* name; // not copied

    explicit IniSection(const char* name) : name(name) {}
    // Reads the section's lines; the parser's current token is the section's "]".
    virtual bool parse(IniParser* parser) = 0;
    virtual void print(FILE* f);
    virtual ~IniSection() {}
};

// Writes the formatted text and one more line break to standard error.
void errorPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

class IniParser {
public:
    FILE* file;                       // null outside parse
    std::vector<IniSection*> sections; // not owned
    char token[256];
    const char* filename;
    void* user_data;
    int column; // of the last character read on the line, from 1; 0 before the first
    int line;   // from 1
    // Where reading stopped, on the line of the last character read: a line
    // break stands one column after its line's last character, the end of the
    // file one column after the file's last character. The position of messages.
    int stop_line;
    int stop_column;

    explicit IniParser(void* user_data);
    ~IniParser() {}

    void addSection(IniSection* section);

    // 1: the whole file was read; 0: the file holds an error (reported; the
    // values read before it are kept); -1: the file cannot be opened (reported).
    int parse(const char* filename);
    // The same on an open stream, which is closed before returning.
    int parse(FILE* f);
    bool wparse(const wchar_t* filename);

    // Writes every section with its current values; false (reported) when the
    // file cannot be written.
    bool dumpExampleFile(const char* filename);

    int readChar();
    // readChar with comments removed: a "#" reads on to the line break, which is returned.
    int getChar();
    // Reads one token; false when the stream has reached its end.
    bool nextToken();
    bool readNextSection();
    // "file:line:column (token) message" on standard error.
    void printError(const char* message);

private:
    void putBack(int c);
    // The last quoted text ran to the end of the file without its closing quote.
    bool open_quote = false;
    bool at_end = false; // the end of the file has been read
};

class ParamSection : public IniSection {
public:
    class ParamVisitor;

    class Param {
    public:
        const char* name; // the key; not copied

        explicit Param(const char* name) : name(name) {}
        virtual ~Param() {}
        // The parser's current token is the value.
        virtual bool parse(IniParser* parser) = 0;
        // Writes the value and a line break.
        virtual void print(FILE* f) = 0;
        virtual void visit(ParamVisitor* visitor) = 0;
    };

    class IntParam : public Param {
    public:
        int min, max;
        int* value;
        IntParam(const char* name, int* value, int min, int max)
            : Param(name), min(min), max(max), value(value) {}
        bool parse(IniParser* parser) override;
        void print(FILE* f) override;
        void visit(ParamVisitor* visitor) override;
    };

    class DoubleParam : public Param {
    public:
        double min, max;
        double* value;
        DoubleParam(const char* name, double* value, double min, double max)
            : Param(name), min(min), max(max), value(value) {}
        bool parse(IniParser* parser) override;
        void print(FILE* f) override;
        void visit(ParamVisitor* visitor) override;
    };

    class BoolParam : public Param {
    public:
        bool* value;
        BoolParam(const char* name, bool* value) : Param(name), value(value) {}
        bool parse(IniParser* parser) override;
        void print(FILE* f) override;
        void visit(ParamVisitor* visitor) override;
    };

    // The variable holds a malloc'ed copy of the text (or null); a new value
    // frees the old copy. The variable's owner frees the last one.
    class StringParam : public Param {
    public:
        char** value;
        StringParam(const char* name, char** value) : Param(name), value(value) {}
        bool parse(IniParser* parser) override;
        void print(FILE* f) override;
        void visit(ParamVisitor* visitor) override;
    };

    class ParamVisitor {
    public:
        virtual ~ParamVisitor() {}
        virtual void visit(DoubleParam* p) = 0;
        virtual void visit(BoolParam* p) = 0;
        virtual void visit(StringParam* p) = 0;
        virtual void visit(IntParam* p) = 0;
    };

    std::vector<std::unique_ptr<Param>> params; // in registration order

    ParamSection() : IniSection("PARAMETERS") {}

    bool parse(IniParser* parser) override;
    void print(FILE* f) override;

    // Each stores the default in the variable at once; bounds are inclusive.
    void addIntParam(const char* name, int* variable, int default_value, int min, int max);
    void addDoubleParam(const char* name, double* variable, double default_value, double min,
                        double max);
    void addBoolParam(const char* name, bool* variable, bool default_value);
    void addStringParam(const char* name, char** variable, const char* default_value);

private:
    Param* find(const char* key);
};

#endif
