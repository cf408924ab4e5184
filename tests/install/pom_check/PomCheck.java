// Parses an installed POM with the JDK's XML parser and checks the coordinates a Gradle or Maven build resolves
// it by, and that it pulls in nothing else:
//   java PomCheck.java POM GROUP_ID ARTIFACT_ID VERSION
// Prints what differs and exits 1, or exits 0.
import java.io.File;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Document;
import org.w3c.dom.Element;

public final class PomCheck {
    private PomCheck() {}

    /** The text of the project's own child |name| (not a parent's or a dependency's), or null. */
    static String child(Element project, String name) {
        for (org.w3c.dom.Node node = project.getFirstChild(); node != null; node = node.getNextSibling()) {
            if (node instanceof Element && ((Element) node).getTagName().equals(name)) return node.getTextContent().trim();
        }
        return null;
    }

    public static void main(String[] args) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setFeature("http://apache.org/xml/features/disallow-doctype-decl", true);
        Document pom = factory.newDocumentBuilder().parse(new File(args[0]));
        Element project = pom.getDocumentElement();
        StringBuilder wrong = new StringBuilder();
        if (!project.getTagName().equals("project")) wrong.append("the root is <" + project.getTagName() + ">\n");
        String[][] expected = {{"modelVersion", "4.0.0"}, {"groupId", args[1]}, {"artifactId", args[2]},
            {"version", args[3]}, {"packaging", "jar"}};
        for (String[] field : expected) {
            String value = child(project, field[0]);
            if (!field[1].equals(value)) wrong.append(field[0] + " is " + value + ", not " + field[1] + "\n");
        }
        if (project.getElementsByTagName("dependency").getLength() != 0) wrong.append("it lists dependencies\n");
        if (project.getElementsByTagName("license").getLength() != 1) wrong.append("it names no licence entry\n");
        if (wrong.length() > 0) {
            System.err.print(args[0] + ":\n" + wrong);
            System.exit(1);
        }
    }
}
