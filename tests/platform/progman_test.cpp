// Program Manager on desktop entries: the strict command reader, the commands
// carried out on the menu folder, the desktop entry texts (checked by
// desktop-file-validate) and the server's side of the DDE conversation.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/atom.h"
#include "platform/dde.h"
#include "platform/desktop_entry.h"
#include "platform/global_memory.h"
#include "platform/message.h"
#include "platform/process.h"
#include "platform/progman.h"
#include "test_env.h"
#include "tool_runner.h"

using namespace plat;
using namespace kvetest;
namespace fs = std::filesystem;

namespace {

struct Menu : ::testing::Test {
    TempDrive c{'C'};
    std::string dir = make_temp_dir("menu");
    ScopedEnv env{"KVE_PROGMAN_DIR", dir.c_str()};
    ProgmanConversation conv;

    // Every file below the menu folder, relative, sorted.
    std::set<std::string> files() {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            out.insert(e.path().lexically_relative(dir).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
        return out;
    }
    std::string file(const std::string& rel) { return read_file(dir + "/" + rel); }
};

void expect_valid(const std::string& path) {
    auto r = run_program("/usr/bin/desktop-file-validate", {path});
    EXPECT_EQ(r.status, 0) << path << "\n" << r.out << r.err << read_file(path);
    EXPECT_EQ(r.out, "") << path;
}

}  // namespace

TEST(ProgmanParse, ReadsOnlyTheFourCommandsWhole) {
    using K = ProgmanCommand::Kind;
    auto cmds = progman_parse("[CreateGroup(Tools)][ADDITEM(notepad.exe,Editor (x86),C:\\i.ico)]"
                              "[additem(\"run.exe a,b\",Run)][deleteitem(Editor)][deletegroup(Tools)]");
    ASSERT_TRUE(cmds);
    ASSERT_EQ(cmds->size(), 5u);
    EXPECT_EQ((*cmds)[0].kind, K::CreateGroup);
    EXPECT_EQ((*cmds)[1].args, (std::vector<std::string>{"notepad.exe", "Editor (x86)", "C:\\i.ico"}));
    EXPECT_EQ((*cmds)[2].args, (std::vector<std::string>{"run.exe a,b", "Run"}));
    EXPECT_EQ((*cmds)[3].kind, K::DeleteItem);
    EXPECT_EQ((*cmds)[4].kind, K::DeleteGroup);

    const char* bad[] = {
        "",
        "creategroup(Tools)",                  // no brackets
        "[creategroup(Tools)] ",               // anything after the last command
        "[creategroup(Tools)",                 // unclosed
        "[creategroup Tools]",                 // no arguments
        "[showgroup(Tools,1)]",                // not one of the four
        "[creategroup(Tools,1)]",              // too many arguments
        "[additem(notepad.exe)]",              // too few
        "[additem(a,b,c,d)]",                  // too many
        "[additem(   ,Title)]",                // no program
        "[creategroup()]",                     // empty, ".", "..", '/'
        "[creategroup(.)]",
        "[deletegroup(..)]",
        "[deleteitem(a/b)]",
        "[additem(x,../x)]",
        "[creategroup(a]b)]",                  // brackets and quotes inside a name
        "[creategroup(a[b)]",
        "[creategroup(a\"b)]",
        "[creategroup(\"Tools)]",              // unclosed quote
        "[creategroup(\"Tools\"x)]",           // text after a quote
        "[creategroup(Tab\there)]",            // control characters, broken UTF-8
        "[creategroup(Line\nbreak)]",
        "[creategroup(\xff\xfe)]",
        "[creategroup(\xc0\xaf)]",
    };
    for (const char* text : bad) EXPECT_FALSE(progman_parse(text)) << text;
    EXPECT_TRUE(progman_parse("[creategroup(Caf\xc3\xa9 \xe2\x82\xac)]"));
}

TEST_F(Menu, CommandsOnDesktopEntries) {
    ASSERT_TRUE(progman_execute("[creategroup(Tools)][additem(notepad.exe,Editor,C:\\icons\\ed.ico)]", conv));
    EXPECT_EQ(files(), (std::set<std::string>{"Tools/", "Tools/.directory", "Tools/Editor.desktop"}));
    EXPECT_EQ(file("Tools/.directory"), "[Desktop Entry]\nType=Directory\nName=Tools\n");
    EXPECT_EQ(file("Tools/Editor.desktop"), "[Desktop Entry]\nType=Application\nName=Editor\nExec=notepad.exe\n"
                                            "Icon=" + c.root() + "/icons/ed.ico\n");

    // Names match in any case; an item of the same title is replaced in place.
    ASSERT_TRUE(progman_execute("[creategroup(TOOLS)][additem(wordpad.exe,EDITOR)]", conv));
    EXPECT_EQ(files(), (std::set<std::string>{"Tools/", "Tools/.directory", "Tools/Editor.desktop"}));
    EXPECT_EQ(file("Tools/Editor.desktop"), "[Desktop Entry]\nType=Application\nName=EDITOR\nExec=wordpad.exe\n");

    // The current group carries over to the next execute of the conversation.
    ASSERT_TRUE(progman_execute("[deleteitem(editor)]", conv));
    EXPECT_EQ(files(), (std::set<std::string>{"Tools/", "Tools/.directory"}));

    // A group goes with its entries; anything foreign keeps its folder.
    ASSERT_TRUE(progman_execute("[creategroup(Games)][additem(sol.exe,Solitaire)][creategroup(Tools)]", conv));
    write_file(dir + "/Games/readme.txt", "mine");
    ASSERT_TRUE(progman_execute("[deletegroup(games)][deletegroup(tools)]", conv));
    EXPECT_EQ(files(), (std::set<std::string>{"Games/", "Games/readme.txt"}));

    // No current group once it is deleted.
    EXPECT_FALSE(progman_execute("[additem(a.exe,A)]", conv));
}

TEST_F(Menu, RefusalsChangeNothingOrStopWhereTheyAre) {
    ASSERT_TRUE(progman_execute("[creategroup(Startup)][additem(a.exe,A)]", conv));
    auto before = files();
    ProgmanConversation fresh;
    // A text that is not understood changes nothing, not even its good start.
    EXPECT_FALSE(progman_execute("[creategroup(New)][additem(x,x)][deletegroup(Startup", fresh));
    EXPECT_FALSE(progman_execute("[deletegroup(Startup)][bogus()]", fresh));
    EXPECT_EQ(files(), before);
    // Without a current group, items cannot be named.
    EXPECT_FALSE(progman_execute("[additem(a.exe,B)]", fresh));
    EXPECT_FALSE(progman_execute("[deleteitem(A)]", fresh));
    // A missing group or item: the commands before it stay done.
    EXPECT_FALSE(progman_execute("[deletegroup(Nope)]", fresh));
    EXPECT_FALSE(progman_execute("[creategroup(Other)][deleteitem(A)]", fresh));
    EXPECT_TRUE(fs::exists(dir + "/Other/.directory"));
    EXPECT_TRUE(fs::exists(dir + "/Startup/A.desktop"));
    // A program name with '=' cannot stand in an Exec line.
    EXPECT_FALSE(progman_execute("[creategroup(Startup)][additem(a=b.exe,B)]", fresh));
    EXPECT_FALSE(fs::exists(dir + "/Startup/B.desktop"));
}

TEST_F(Menu, NeverWritesThroughALink) {
    std::string outside = make_temp_dir("outside");
    write_file(outside + "/victim.desktop", "precious");
    fs::create_directory_symlink(outside, dir + "/Linked");
    EXPECT_FALSE(progman_execute("[creategroup(Linked)]", conv));
    EXPECT_FALSE(progman_execute("[deletegroup(Linked)]", conv));

    ASSERT_TRUE(progman_execute("[creategroup(Real)]", conv));
    fs::create_symlink(outside + "/victim.desktop", dir + "/Real/Item.desktop");
    ASSERT_TRUE(progman_execute("[additem(a.exe,Item)]", conv));
    EXPECT_EQ(read_file(outside + "/victim.desktop"), "precious");
    EXPECT_FALSE(fs::is_symlink(dir + "/Real/Item.desktop"));
    EXPECT_EQ(file("Real/Item.desktop"), "[Desktop Entry]\nType=Application\nName=Item\nExec=a.exe\n");
    // No temporary file is left behind.
    EXPECT_EQ(files(), (std::set<std::string>{"Linked", "Real/", "Real/.directory", "Real/Item.desktop"}));
}

TEST_F(Menu, ExecLinesAndNamesComeBackWholeAndValidate) {
    fs::create_directories(c.native("Program Files/Tool"));
    write_file(c.native("Program Files/Tool/run.exe"), "");
    // The Exec values as they stand in the file: each word quoted when it
    // must be, '"', '`', '$' and '\' escaped inside quotes, '%' doubled, and
    // then every '\' doubled once more for the string.
    struct Case {
        std::string command;
        std::string exec;
    } cases[] = {
        {"notepad.exe readme.txt", "notepad.exe readme.txt"},
        {R"(C:\Program Files\Tool\run.exe -x)", "\"" + c.root() + "/Program Files/Tool/run.exe\" -x"},
        {R"(tool.exe "a b" 100% %PATH%)", R"(tool.exe "a b" 100%% %%PATH%%)"},
        {R"(tool.exe a\b \\server\share)", R"(tool.exe "a\\\\b" "\\\\\\\\server\\\\share")"},
        {R"(tool.exe $HOME `id` "it's")", R"(tool.exe "\\$HOME" "\\`id\\`" "it's")"},
        {R"(tool.exe "say \"hi\"" "")", R"(tool.exe "say \\"hi\\"" "")"},
        {"tool.exe a;b c|d e&f <g> ~h *? #i (j)",
         R"x(tool.exe "a;b" "c|d" "e&f" "<g>" "~h" "*?" "#i" "(j)")x"},
        {"run.exe a,b", "run.exe a,b"},
    };
    int n = 0;
    for (const auto& tc : cases) {
        auto exec = desktop_exec_value(command_argv(tc.command));
        ASSERT_TRUE(exec) << tc.command;
        EXPECT_EQ(*exec, tc.exec) << tc.command;
        std::string title = "Item " + std::to_string(n++);
        std::string path = dir + "/Exec/" + title + ".desktop";
        if (tc.command.find('"') == std::string::npos) {
            // Through the command text, where a ',' asks for quotes.
            std::string arg = tc.command.find(',') == std::string::npos ? tc.command : "\"" + tc.command + "\"";
            ASSERT_TRUE(progman_execute("[creategroup(Exec)][additem(" + arg + "," + title + ")]", conv));
            EXPECT_EQ(file("Exec/" + title + ".desktop"),
                      "[Desktop Entry]\nType=Application\nName=" + title + "\nExec=" + tc.exec + "\n");
        } else {
            // A command text cannot carry '"'; the entry itself still must hold.
            write_file(path, desktop_application_entry(title, *exec, std::nullopt));
        }
        expect_valid(path);
    }

    // Names keep their blanks and backslashes.
    ASSERT_TRUE(progman_execute(R"([creategroup( Spaced\Group)][additem(a.exe, lead\x ,C:\i.ico)])", conv));
    EXPECT_EQ(file(R"( Spaced\Group/.directory)"), "[Desktop Entry]\nType=Directory\nName=\\sSpaced\\\\Group\n");
    EXPECT_EQ(file(R"( Spaced\Group/ lead\x .desktop)"),
              "[Desktop Entry]\nType=Application\nName=\\slead\\\\x\\s\nExec=a.exe\nIcon=" + c.root() + "/i.ico\n");
    expect_valid(dir + R"(/ Spaced\Group/.directory)");
    expect_valid(dir + R"(/ Spaced\Group/ lead\x .desktop)");
    expect_valid(dir + "/Exec/.directory");
}

namespace {

// A client window of the conversation, recording what Program Manager says.
std::vector<MSG> g_answers;
LRESULT client_proc(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
    g_answers.push_back(MSG{hwnd, msg, w, l});
    return 0;
}

// Dispatches what is posted until the queue runs dry (a quit marks the end).
void pump() {
    post_quit_message(0);
    MSG m;
    while (get_message(m)) dispatch_message(m);
}

}  // namespace

TEST_F(Menu, ServerAnswersTheProgmanConversation) {
    WndClass wc;
    wc.proc = client_proc;
    wc.instance = 77;
    wc.class_name = "KveProgmanClient";
    ASSERT_TRUE(register_class(wc));
    HWND client = create_window("KveProgmanClient", "", 0, 0, 0, 0, 0, 0, 77);
    HWND server = find_window("progman");
    ASSERT_NE(server, 0u);
    EXPECT_EQ(server, progman_window());

    // Another application or topic gets no answer; "PROGMAN" in any case does.
    ATOM app = global_add_atom("progman"), other = global_add_atom("Shell");
    g_answers.clear();
    send_message(server, WM_DDE_INITIATE, client, pack_dde_lparam(app, other));
    EXPECT_TRUE(g_answers.empty());
    send_message(server, WM_DDE_INITIATE, client, pack_dde_lparam(app, app));
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].message, WM_DDE_ACK);
    EXPECT_EQ(g_answers[0].wparam, server);
    global_delete_atom(app);
    global_delete_atom(other);

    // Each execute is acknowledged with its block: done, or refused.
    auto execute = [&](std::string_view text, bool with_nul = true) {
        HGLOBAL block = global_alloc(GMEM_MOVEABLE | GMEM_DDESHARE, text.size() + (with_nul ? 1 : 0));
        auto* p = static_cast<char*>(global_lock(block));
        std::copy(text.begin(), text.end(), p);
        if (with_nul) p[text.size()] = '\0';
        global_unlock(block);
        g_answers.clear();
        post_message(server, WM_DDE_EXECUTE, client, LPARAM(block));
        pump();
        EXPECT_EQ(g_answers.size(), 1u);
        if (g_answers.empty()) return 0u;
        EXPECT_EQ(g_answers[0].message, WM_DDE_ACK);
        EXPECT_EQ(dde_high(g_answers[0].lparam), block);
        global_free(block);
        return dde_low(g_answers[0].lparam);
    };
    EXPECT_EQ(execute("[creategroup(Tools)][additem(a.exe,A)]"), DDE_FACK);
    EXPECT_TRUE(fs::exists(dir + "/Tools/A.desktop"));
    EXPECT_EQ(execute("[deleteitem(A)]"), DDE_FACK);  // the conversation's current group
    EXPECT_EQ(execute("[deleteitem(A)]"), 0u);
    EXPECT_EQ(execute("[deletegroup(Tools)]", false), 0u);  // a block without its NUL
    EXPECT_TRUE(fs::exists(dir + "/Tools"));

    // The farewell is answered, and the conversation is over.
    g_answers.clear();
    post_message(server, WM_DDE_TERMINATE, client, 0);
    pump();
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].message, WM_DDE_TERMINATE);
    EXPECT_EQ(execute("[deletegroup(Tools)]"), 0u);
    EXPECT_TRUE(fs::exists(dir + "/Tools"));
    destroy_window(client);
    destroy_window(server);
}

TEST(ProgmanServer, AbsentWhenItsFolderCannotBeMade) {
    std::string blocker = make_temp_dir("blocker") + "/file";
    write_file(blocker, "");
    ScopedEnv env{"KVE_PROGMAN_DIR", (blocker + "/menu").c_str()};
    EXPECT_EQ(find_window("PROGMAN"), 0u);
}
